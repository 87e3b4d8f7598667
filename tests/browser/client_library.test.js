// The client library against a recording XMLHttpRequest: URLs, bodies, the
// REST session header and what callers get back.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const libraryFile = process.env.OSTREL_CLIENT_LIBRARY ||
  path.join(__dirname, "..", "..", "site", "js", "rest-client.js");

// Loads the library into a fresh context whose XMLHttpRequest hands every
// request to `answer` and records it.
function load(answer) {
  const requests = [];
  class FakeXMLHttpRequest {
    constructor() { this.headers = {}; this.readyState = 0; this.upload = {}; }
    abort() { this.aborted = true; if (this.onabort) this.onabort(); }
    open(verb, url, asynchronous) { Object.assign(this, { verb, url, asynchronous }); }
    setRequestHeader(name, value) { this.headers[name] = value; }
    getResponseHeader(name) {
      const key = Object.keys(this.replyHeaders).find(k => k.toLowerCase() === name.toLowerCase());
      return key === undefined ? null : this.replyHeaders[key];
    }
    send(body) {
      this.body = body;
      requests.push(this);
      const reply = answer(this);
      const complete = () => {
        this.status = reply.status;
        this.statusText = reply.statusText || "";
        this.responseText = reply.body || "";
        this.replyHeaders = reply.headers || {};
        this.readyState = 4;
      };
      if (this.asynchronous) {
        setImmediate(() => {
          for (const [loaded, total] of reply.progress || [])
            if (this.upload.onprogress) this.upload.onprogress({ lengthComputable: true, loaded, total });
          if (this.aborted) return;
          if (reply.network) {
            this.readyState = 4;
            this.status = 0;
            if (this.onerror) this.onerror();
            return;
          }
          complete();
          if (this.onreadystatechange) this.onreadystatechange();
          if (this.onload) this.onload();
        });
      } else {
        complete();
      }
    }
  }
  const context = { XMLHttpRequest: FakeXMLHttpRequest };
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(libraryFile, "utf8") +
    "\n;this.ServerFunctionExecutor = ServerFunctionExecutor; this.isArray = isArray;", context);
  return { context, requests };
}

// Values from the library's context, made comparable with this realm's.
const plain = (value) => JSON.parse(JSON.stringify(value));

const ok = (result, sessionId = "1.2.3") => ({
  status: 200, statusText: "OK", body: JSON.stringify({ result: [result] }),
  headers: { Pragma: "dssession=" + sessionId + ",dssessionexpires=1200000" },
});

test("GET arguments travel percent-encoded in the path", () => {
  const { context, requests } = load(() => ok("x"));
  const executor = new context.ServerFunctionExecutor("TOstrelHelper", { urlPath: "/scripts/OstrelHelper.dll/" });
  const cases = [
    [["a/b"], "/a%2Fb"],
    [["caf\u00e9 ?#&"], "/caf%C3%A9%20%3F%23%26"],
    [[null], "/null"],
    [[".."], "/%u002E%u002E"],
    [["."], "/%u002E"],
    [["..."], "/..."],
    [["a\\b"], "/a%5Cb"],
    [[1, true], "/1/true"],
    [[{ k: 1 }], "/%7B%22k%22%3A1%7D"],
    [[], ""],
  ];
  for (const [params, tail] of cases) {
    executor.executeMethod("EchoString", "GET", params, null, true);
    const request = requests.at(-1);
    assert.equal(request.verb, "GET");
    assert.equal(request.url, "/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/EchoString" + tail);
    assert.equal(request.body, null);
    assert.equal(request.asynchronous, false);
  }
});

test("a host in the connection information makes an absolute URL", () => {
  const { context } = load(() => ok("x"));
  const url = (info) => new context.ServerFunctionExecutor("TOstrelHelper", info)
    .getMethodURL("EchoString", "GET", ["v"])[0];
  assert.equal(url({ host: "example.test", port: 8080, urlPath: "/x.dll", protocol: "https:" }),
    "https://example.test:8080/x.dll/datasnap/rest/TOstrelHelper/EchoString/v");
  assert.equal(url({ host: "example.test", port: -1, urlPath: "/x.dll" }),
    "http://example.test/x.dll/datasnap/rest/TOstrelHelper/EchoString/v");
  assert.equal(url({ urlPath: "/x.dll" }), "/x.dll/datasnap/rest/TOstrelHelper/EchoString/v");
});

test("POST and PUT send the arguments as _parameters in a JSON body", () => {
  const { context, requests } = load(() => ok("{\"result\":\"success\"}"));
  const executor = new context.ServerFunctionExecutor("TOstrelHelper", { urlPath: "/x.dll" });
  const image = { sessionid: "42", filename: "a.png", image: "AAAA" };
  for (const verb of ["POST", "PUT"]) {
    executor.executeMethod("UploadImage", verb, [image], null, true);
    const request = requests.at(-1);
    assert.equal(request.verb, verb);
    assert.equal(request.url, "/x.dll/datasnap/rest/TOstrelHelper/UploadImage");
    assert.deepEqual(JSON.parse(request.body), { _parameters: [image] });
    assert.match(request.headers["Content-Type"], /^application\/json/);
  }
});

test("the REST session is kept between calls, shared by one connection, dropped on 403", () => {
  const replies = [ok("a", "7.8.9"), ok("b", "7.8.9"),
    { status: 403, statusText: "Session has expired",
      body: "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}" },
    ok("c", "1.1.1")];
  const { context, requests } = load(() => replies.shift());
  const info = { urlPath: "/x.dll" };
  const first = new context.ServerFunctionExecutor("TOstrelHelper", info);
  const second = new context.ServerFunctionExecutor("DSAdmin", info);

  first.executeMethod("EchoString", "GET", ["a"], null, true);
  assert.equal(requests[0].headers.Pragma, undefined);
  assert.equal(info.sessionId, "7.8.9");

  second.executeMethod("GetPlatformName", "GET", [], null, true);
  assert.equal(requests[1].headers.Pragma, "dssession=7.8.9");

  const expired = first.executeMethod("EchoString", "GET", ["b"], null, true);
  assert.match(expired.SessionExpired, /expired/);
  assert.equal(info.sessionId, null);

  first.executeMethod("EchoString", "GET", ["c"], null, true);
  assert.equal(requests[3].headers.Pragma, undefined);
  assert.equal(info.sessionId, "1.1.1");
  assert.deepEqual(plain(first.getMethodURL("EchoString", "GET", ["c"])),
    ["/x.dll/datasnap/rest/TOstrelHelper/EchoString/c", "1.1.1"]);
});

test("synchronous calls return the parsed reply, or an error object for a reply that is not JSON", () => {
  const replies = [ok("olleh"), { status: 500, statusText: "Internal Server Error", body: "{\"error\":\"bad\"}" },
    { status: 500, statusText: "Internal Server Error", body: "" }];
  const { context } = load(() => replies.shift());
  const executor = new context.ServerFunctionExecutor("TOstrelHelper", { urlPath: "/x.dll" });
  assert.deepEqual(plain(executor.executeMethod("ReverseString", "GET", ["hello"], null, true)), { result: ["olleh"] });
  assert.equal(executor.executeMethod("EchoString", "GET", ["a", "b"], null, true).error, "bad");
  assert.equal(executor.executeMethod("EchoString", "PATCH", [], null, true).error, "500 Internal Server Error");
});

test("with a callback the call is asynchronous and the callback gets the reply and the status", async () => {
  const { context, requests } = load(() => ok("abc"));
  const executor = new context.ServerFunctionExecutor("TOstrelHelper", { urlPath: "/x.dll" });
  const got = await new Promise((resolve) => {
    const returned = executor.executeMethod("EchoString", "GET", ["abc"],
      (reply, status) => resolve({ reply, status }), true);
    assert.equal(returned, undefined);
  });
  assert.equal(requests[0].asynchronous, true);
  assert.deepEqual(plain(got.reply), { result: ["abc"] });
  assert.equal(got.status, 200);
});

test("request filters go into the query and accept into the Accept header", () => {
  const { context, requests } = load(() => ok("x"));
  const executor = new context.ServerFunctionExecutor("TOstrelHelper", { urlPath: "/x.dll" });
  executor.executeMethod("EchoString", "GET", ["v"], null, true, { json: "true", "a b": "c&d" }, "application/rest");
  assert.equal(requests[0].url, "/x.dll/datasnap/rest/TOstrelHelper/EchoString/v?json=true&a%20b=c%26d");
  assert.equal(requests[0].headers.Accept, "application/rest");
});

test("isArray tells arrays from other values", () => {
  const { context } = load(() => ok("x"));
  assert.equal(context.isArray(vm.runInContext("[1]", context)), true);
  for (const value of [{ length: 1 }, "ab", null, undefined]) assert.equal(context.isArray(value), false);
});

test("startMethod reports upload progress, then the reply or why none came", async () => {
  const run = (reply, events = {}, abortAfter = false) => new Promise((resolve) => {
    const { context, requests } = load(() => reply);
    const info = { urlPath: "/x.dll" };
    const executor = new context.ServerFunctionExecutor("TOstrelHelper", info);
    const seen = [];
    const call = executor.startMethod("UploadImage", "POST", [{ sessionid: "7" }], {
      progress: (sent, total) => seen.push(["progress", sent, total]),
      done: (value, status) => { seen.push(["done", plain(value), status]); resolve({ seen, requests, info }); },
      failed: (reason) => { seen.push(["failed", reason]); resolve({ seen, requests, info }); },
      ...events,
    });
    if (abortAfter) call.abort();
  });

  const done = await run({ ...ok("{\"result\":\"success\"}", "9.9.9"), progress: [[10, 40], [40, 40]] });
  assert.deepEqual(done.seen, [["progress", 10, 40], ["progress", 40, 40],
    ["done", { result: ["{\"result\":\"success\"}"] }, 200]]);
  assert.equal(done.requests[0].verb, "POST");
  assert.equal(done.requests[0].url, "/x.dll/datasnap/rest/TOstrelHelper/UploadImage");
  assert.deepEqual(JSON.parse(done.requests[0].body), { _parameters: [{ sessionid: "7" }] });
  assert.equal(done.info.sessionId, "9.9.9");

  const tooLarge = await run({ status: 413, statusText: "Payload Too Large", body: "<html></html>" });
  assert.deepEqual(tooLarge.seen, [["done", { error: "413 Payload Too Large" }, 413]]);

  const cut = await run({ network: true, progress: [[5, 40]] });
  assert.deepEqual(cut.seen, [["progress", 5, 40], ["failed", "network"]]);

  // After abort() only the one failure is told: no progress, no reply.
  const cancelled = await run({ ...ok("x"), progress: [[5, 40]] }, {}, true);
  assert.deepEqual(cancelled.seen, [["failed", "aborted"]]);
  assert.equal(cancelled.requests[0].aborted, true);
});
