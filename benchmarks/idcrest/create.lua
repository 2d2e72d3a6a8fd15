-- wrk: POST /scim/v2/Users with a new userName on every request (thread number, start time
-- and a counter), with the bearer token of TOKEN.
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("TOKEN"),
  ["Content-Type"] = "application/scim+json",
}
local threads = 0
local prefix = ""
local counter = 0

function setup(thread)
  threads = threads + 1
  thread:set("number", threads)
end

function init(args)
  prefix = "load" .. tostring(number) .. "t" .. tostring(os.time()) .. "n"
end

function request()
  counter = counter + 1
  local body = '{"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"' ..
      prefix .. counter .. '","active":true}'
  return wrk.format("POST", "/scim/v2/Users", headers, body)
end
