// Answers one question about SCIM resources with an independent SCIM implementation.
// Reads one JSON object on standard input and writes one JSON object on standard output:
//   {"validate": "User" | "Group", "resource": {...}}
//     -> {"ok": true, "resource": <the resource as the schema reads it>} or {"ok": false, "error": "..."}
//   {"filters": ["<SCIM filter>", ...], "resources": [{...}, ...]}
//     -> {"matches": [[<indices of the resources the first filter selects, in order>], ...]}
//   {"list": {<ListResponse>}, "of": "User" | "Group"}
//     -> {"ok": true, "totalResults": N} when the list message and each of its resources
//        are accepted, or {"ok": false, "error": "..."}
//   [<question>, ...] -> [<reply>, ...], one node run for many questions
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

function schemaOf(name) {
  const schema = schemas[name];
  if (!schema) throw new Error(`unknown schema ${name}`);
  if (name === "User") schema.extend(SCIMMY.Schemas.EnterpriseUser, false);
  return schema;
}

function answer(question) {
  if (Array.isArray(question)) return question.map(answer);
  if (typeof question.validate === "string") {
    const schema = schemaOf(question.validate);
    try {
      const resource = new schema(question.resource, "out");
      return { ok: true, resource: JSON.parse(JSON.stringify(resource)) };
    } catch (error) {
      return { ok: false, error: String(error.message ?? error) };
    }
  }
  if (question.list !== undefined && typeof question.of === "string") {
    const schema = schemaOf(question.of);
    try {
      const list = new SCIMMY.Messages.ListResponse(question.list);
      for (const resource of question.list.Resources ?? []) new schema(resource, "out");
      return { ok: true, totalResults: list.totalResults };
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
