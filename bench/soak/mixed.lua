-- wrk script: a mix of the service's routes, one after the other per connection.
local paths = {
  "/", "/mailadm/", "/mailadm/clicked?times=41", "/pure-min@3.0.0.css", "/htmx@1.9.2.js",
  "/favicon.ico", "/layout.css", "/site.webmanifest", "/nothing", "/api/v1/x",
}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
local errors = 0
response = function(status, headers, body)
  if status >= 500 then errors = errors + 1 end
end
done = function(summary, latency, requests)
  io.write(string.format("requests %d, non-2xx/3xx %d, socket errors %d/%d/%d/%d, p99 %.2f ms\n",
    summary.requests, summary.errors.status, summary.errors.connect, summary.errors.read,
    summary.errors.write, summary.errors.timeout, latency:percentile(99) / 1000))
end
