// The SCIM peer of the user service's load script: npm scimmy-routers on express over an
// in-memory store of users user1 ... userN, with the same bearer-token check.
//   node peer.mjs <port> <scan|indexed> <users> <token> <ids file>
// "scan" lets every filtered listing run the package's filter over all users; "indexed"
// answers `userName eq "..."` from a map and scans only other filters. Both find a user by id
// in a map. Writes the ids in creation order to <ids file>, then prints "listening <host:port>".
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import express from "express";
import SCIMMY from "scimmy";
import SCIMMYRouters from "scimmy-routers";

const [port, variant, count, token, idsFile] = process.argv.slice(2);
const users = new Map();
const byUserName = new Map();

function store(data) {
  const now = new Date();
  const user = { ...data, id: randomUUID(), meta: { created: now, lastModified: now } };
  users.set(user.id, user);
  byUserName.set(user.userName, user);
  return user;
}

for (let i = 1; i <= Number(count); ++i)
  store({
    schemas: ["urn:ietf:params:scim:schemas:core:2.0:User"],
    userName: `user${i}`,
    displayName: `User ${i}`,
    active: true,
    emails: [{ value: `user${i}@example.com`, type: "work", primary: true }],
  });
writeFileSync(idsFile, [...users.keys()].join("\n") + "\n");

const userNameEq = /^userName eq "([^"]*)"$/;

SCIMMY.Resources.declare(SCIMMY.Resources.User)
  .ingress((resource, instance) => {
    if (resource.id) {
      const existing = users.get(resource.id);
      if (!existing) throw new SCIMMY.Types.Error(404, null, `Resource ${resource.id} not found`);
      Object.assign(existing, instance, { id: existing.id });
      return existing;
    }
    if (byUserName.has(instance.userName))
      throw new SCIMMY.Types.Error(409, "uniqueness", "userName is already taken");
    return store(JSON.parse(JSON.stringify(instance)));
  })
  .egress((resource, request) => {
    if (resource.id) {
      const user = users.get(resource.id);
      if (!user) throw new SCIMMY.Types.Error(404, null, `Resource ${resource.id} not found`);
      return user;
    }
    const filter = request?.query?.filter;
    if (variant === "indexed" && typeof filter === "string") {
      const match = userNameEq.exec(filter);
      if (match) {
        const user = byUserName.get(match[1]);
        return user ? [user] : [];
      }
    }
    const all = [...users.values()];
    return resource.filter ? resource.filter.match(all) : all;
  })
  .degress((resource) => {
    const user = users.get(resource.id);
    if (!user) throw new SCIMMY.Types.Error(404, null, `Resource ${resource.id} not found`);
    users.delete(user.id);
    byUserName.delete(user.userName);
  });

const app = express();
app.use(
  "/scim/v2",
  new SCIMMYRouters({
    type: "bearer",
    docUri: "https://www.rfc-editor.org/info/rfc6750",
    handler: (request) => {
      if (request.header("Authorization") !== `Bearer ${token}`)
        throw new Error("Unauthorized request. Invalid token");
      return "load";
    },
    context: (request) => request,
  }),
);
const server = app.listen(Number(port), "127.0.0.1", () => {
  console.log(`listening 127.0.0.1:${server.address().port}`);
});
