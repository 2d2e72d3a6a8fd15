// Answers one question about SCIM resources with an independent SCIM implementation.
// Reads one JSON object on standard input and writes one JSON object on standard output:
//   {"validate": "User" | "Group", "resource": {...}}
//     -> {"ok": true, "resource": <the resource as the schema reads it>} or {"ok": false, "error": "..."}
//   {"filters": ["<SCIM filter>", ...], "resources": [{...}, ...]}
//     -> {"matches": [[<indices of the resources the first filter selects, in order>], ...]}
// Exits 0 when the question was answered (a refused resource included), 1 otherwise.
import SCIMMY from "scimmy";

const schemas = {
  User: SCIMMY.Schemas.User,
  Group: SCIMMY.Schemas.Group,
};

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on("data", (chunk) => chunks.push(chunk));
    process.stdin.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    process.stdin.on("error", reject);
  });
}

function answer(question) {
  if (typeof question.validate === "string") {
    const schema = schemas[question.validate];
    if (!schema) throw new Error(`unknown schema ${question.validate}`);
    if (question.validate === "User") schema.extend(SCIMMY.Schemas.EnterpriseUser, false);
    try {
      const resource = new schema(question.resource, "out");
      return { ok: true, resource: JSON.parse(JSON.stringify(resource)) };
    } catch (error) {
      return { ok: false, error: String(error.message ?? error) };
    }
  }
  if (Array.isArray(question.filters) && Array.isArray(question.resources)) {
    const matches = question.filters.map((filter) => {
      let selected;
      try {
        selected = new Set(new SCIMMY.Types.Filter(filter).match(question.resources));
      } catch (error) {
        throw new Error(`filter ${JSON.stringify(filter)}: ${error.message ?? error}`);
      }
      const indices = [];
      question.resources.forEach((resource, index) => {
        if (selected.has(resource)) indices.push(index);
      });
      return indices;
    });
    return { matches };
  }
  throw new Error("expected a \"validate\" or a \"filters\" question");
}

try {
  const reply = answer(JSON.parse(await readStdin()));
  process.stdout.write(JSON.stringify(reply) + "\n");
} catch (error) {
  process.stderr.write(`scim-check: ${error.message ?? error}\n`);
  process.exit(1);
}
