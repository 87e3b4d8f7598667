// Resumable uploads with tus-js-client, a real tus client, against a running
// ostrel-host over loopback: the images land byte for byte in their session
// folder below MobileLog, and the protocol's refusals reach the client.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const tus = require("tus-js-client");
const { startSite } = require("../support/site_server");
const { startRelay } = require("../support/relay");

const hostBinary = process.env.OSTREL_HOST_BINARY;
const siteDir = process.env.OSTREL_SITE_DIR;

let site, endpoint, limited, limitedEndpoint, shortLived, shortLivedEndpoint, scratch;

test.before(async () => {
  site = await startSite({ hostBinary, siteDir });
  endpoint = site.baseUrl + "uploads/";
  fs.mkdirSync(path.join(site.site, "MobileLog", "42"));
  // Small limits, to reach them: uploads of at most 100000 bytes, and
  // uploads that expire after one second unwritten.
  limited = await startSite({ hostBinary, siteDir, extraArgs: ["--extension-setting", "tus-max-size=100000"] });
  limitedEndpoint = limited.baseUrl + "uploads/";
  fs.mkdirSync(path.join(limited.site, "MobileLog", "42"));
  shortLived = await startSite({ hostBinary, siteDir, extraArgs: ["--extension-setting", "tus-expires=1"] });
  shortLivedEndpoint = shortLived.baseUrl + "uploads/";
  fs.mkdirSync(path.join(shortLived.site, "MobileLog", "42"));
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-tus-client-"));
});

test.after(async () => {
  await Promise.all([site, limited, shortLived].map((s) => s && s.stop()));
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Runs an upload to its end: the upload on success, its error otherwise.
// Nothing is retried unless the options say so.
function runUpload(data, options) {
  return new Promise((resolve, reject) => {
    const upload = new tus.Upload(data, {
      retryDelays: [],
      ...options,
      onSuccess: () => resolve(upload),
      onError: reject,
    });
    upload.start();
  });
}

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the upload succeeded");
}

function statusOf(error) {
  assert.ok(error.originalResponse, "no response: " + error);
  return error.originalResponse.getStatus();
}

function stored(root, name) {
  return fs.readFileSync(path.join(root.site, "MobileLog", "42", name));
}

// What the client sent: each request's method and Upload-Offset.
function recorder() {
  const requests = [];
  return {
    requests,
    onBeforeRequest(req) {
      requests.push({ method: req.getMethod(), offset: req.getHeader("Upload-Offset") });
    },
  };
}

test("a whole image in one PATCH lands in its session folder", async () => {
  const image = crypto.randomBytes(3 * 1024 * 1024 + 7);
  const sent = recorder();
  await runUpload(image, {
    endpoint,
    metadata: { sessionid: "42", filename: "phone\\camera/whole.png" },
    onBeforeRequest: sent.onBeforeRequest,
  });
  assert.deepEqual(sent.requests.map((r) => r.method), ["POST", "PATCH"]);
  assert.ok(stored(site, "whole.png").equals(image));
  // Nothing of it is left where unfinished uploads wait.
  const partial = fs.readdirSync(path.join(site.site, "PartialUploads")).filter((n) => n.endsWith(".part"));
  assert.deepEqual(partial, []);
});

test("a client that can only POST overrides the method", async () => {
  const image = crypto.randomBytes(100000);
  const sent = recorder();
  await runUpload(image, {
    endpoint,
    overridePatchMethod: true,
    metadata: { sessionid: "42", filename: "posted.png" },
    onBeforeRequest: sent.onBeforeRequest,
  });
  assert.deepEqual(sent.requests.map((r) => r.method), ["POST", "POST"]);
  assert.ok(stored(site, "posted.png").equals(image));
});

test("a 20 MB image in one PATCH whose connection is cut at half goes on from what arrived", async () => {
  const image = crypto.randomBytes(20 * 1024 * 1024);
  const cutAt = 10 * 1024 * 1024;
  // The first connection, which carries the creation and the PATCH, is cut;
  // the client's next connections wait until the host has taken in what
  // arrived, so that it comes back to where the upload is.
  const relay = await startRelay({ port: new URL(site.baseUrl).port, cutAfter: (n) => (n === 0 ? cutAt : Infinity),
    holdAfterCut: true });
  try {
    const sent = recorder();
    let url;
    const upload = runUpload(image, {
      endpoint: `http://127.0.0.1:${relay.port}${new URL(endpoint).pathname}`,
      retryDelays: [0, 1000, 3000],
      metadata: { sessionid: "42", filename: "relayed.png" },
      onBeforeRequest: sent.onBeforeRequest,
      onAfterResponse: (req, res) => {
        if (req.getMethod() === "POST") url = new URL(res.getHeader("Location"), endpoint).href;
      },
    });
    let offset = 0;
    for (let i = 0; i < 600 && offset === 0; i++) {
      if (relay.stats.cuts > 0 && url) {
        const head = await fetch(url, { method: "HEAD", headers: { "Tus-Resumable": "1.0.0" } });
        offset = Number(head.headers.get("upload-offset"));
      }
      if (offset === 0) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // All of the PATCH's body that passed the relay is stored: the cut's
    // bytes less the two requests' heads.
    assert.ok(offset > cutAt - 4096 && offset < cutAt, `offset ${offset} after a cut at ${cutAt}`);
    relay.release();
    await upload;
    const patches = sent.requests.filter((r) => r.method === "PATCH").map((r) => Number(r.offset));
    assert.deepEqual(patches, [0, offset]);
    assert.ok(stored(site, "relayed.png").equals(image));
    assert.ok(relay.stats.sent < image.length + cutAt / 10, `${relay.stats.sent} bytes sent`);
  } finally {
    await relay.close();
  }
});

test("a client that restarts finds its upload and sends only the rest", async () => {
  const image = crypto.randomBytes(1024 * 1024);
  const chunkSize = 256 * 1024;
  const urlStorage = new tus.FileUrlStorage(path.join(scratch, "urls.json"));
  const options = {
    endpoint,
    chunkSize,
    urlStorage,
    fingerprint: async () => "restart-test-image",
    metadata: { sessionid: "42", filename: "restarted.png" },
  };
  // The first run ends after two pieces, as an app that is closed would.
  await new Promise((resolve, reject) => {
    let pieces = 0;
    const upload = new tus.Upload(image, {
      ...options,
      retryDelays: [],
      onError: reject,
      onSuccess: () => reject(new Error("finished in the first run")),
      onChunkComplete: () => {
        if (++pieces === 2) upload.abort().then(resolve, reject);
      },
    });
    upload.start();
  });
  assert.equal(fs.existsSync(path.join(site.site, "MobileLog", "42", "restarted.png")), false);

  const sent = recorder();
  const resumed = new tus.Upload(image, { ...options, retryDelays: [], onBeforeRequest: sent.onBeforeRequest });
  const previous = await resumed.findPreviousUploads();
  assert.equal(previous.length, 1);
  resumed.resumeFromPreviousUpload(previous[0]);
  await new Promise((resolve, reject) => {
    resumed.options.onSuccess = resolve;
    resumed.options.onError = reject;
    resumed.start();
  });
  assert.deepEqual(sent.requests.map((r) => `${r.method} ${r.offset || ""}`.trim()),
    ["HEAD", `PATCH ${2 * chunkSize}`, `PATCH ${3 * chunkSize}`]);
  assert.ok(stored(site, "restarted.png").equals(image));
});

test("a body that does not match its checksum is refused with 460 and kept out", async () => {
  const image = crypto.randomBytes(50000);
  const digest = (bytes) => crypto.createHash("sha1").update(bytes).digest("base64");
  const checksum = (bytes) => (req) => {
    if (req.getMethod() === "PATCH") req.setHeader("Upload-Checksum", "sha1 " + digest(bytes));
  };
  const error = await failureOf(runUpload(image, {
    endpoint,
    metadata: { sessionid: "42", filename: "checked.png" },
    onBeforeRequest: checksum(Buffer.from("other bytes")),
  }));
  assert.equal(statusOf(error), 460);
  assert.equal(fs.existsSync(path.join(site.site, "MobileLog", "42", "checked.png")), false);
  await runUpload(image, {
    endpoint,
    metadata: { sessionid: "42", filename: "checked.png" },
    onBeforeRequest: checksum(image),
  });
  assert.ok(stored(site, "checked.png").equals(image));
});

test("a piece sent at another offset than the upload's is refused with 409", async () => {
  const created = await fetch(endpoint, {
    method: "POST",
    headers: {
      "Tus-Resumable": "1.0.0",
      "Upload-Length": "10",
      "Upload-Metadata": "sessionid " + Buffer.from("42").toString("base64") + ",filename " +
        Buffer.from("offsets.png").toString("base64"),
    },
  });
  assert.equal(created.status, 201);
  const url = new URL(created.headers.get("location"), endpoint).href;
  const patch = await fetch(url, {
    method: "PATCH",
    headers: { "Tus-Resumable": "1.0.0", "Upload-Offset": "5", "Content-Type": "application/offset+octet-stream" },
    body: "world",
  });
  assert.equal(patch.status, 409);
  assert.equal(patch.headers.get("upload-offset"), "0");
  assert.equal(patch.headers.get("tus-resumable"), "1.0.0");
  // The upload is as it was: a client resumes it from the start.
  await runUpload(Buffer.from("helloworld"), { uploadUrl: url });
  assert.equal(stored(site, "offsets.png").toString(), "helloworld");
});

test("unknown and terminated uploads are 404, expired ones 410", async () => {
  const unknown = await failureOf(runUpload(Buffer.from("x"), { uploadUrl: endpoint + "0".repeat(32) }));
  assert.match(String(unknown), /unable to resume upload/);
  const head = await fetch(endpoint + "0".repeat(32), { method: "HEAD", headers: { "Tus-Resumable": "1.0.0" } });
  assert.equal(head.status, 404);

  // Terminated after its first piece.
  const image = crypto.randomBytes(200000);
  const url = await new Promise((resolve, reject) => {
    const upload = new tus.Upload(image, {
      endpoint,
      chunkSize: 50000,
      retryDelays: [],
      metadata: { sessionid: "42", filename: "terminated.png" },
      onError: reject,
      onChunkComplete: () => upload.abort().then(() => resolve(upload.url), reject),
    });
    upload.start();
  });
  await tus.Upload.terminate(url, { retryDelays: [] });
  const gone = await fetch(url, { method: "HEAD", headers: { "Tus-Resumable": "1.0.0" } });
  assert.equal(gone.status, 404);
  const resumed = await failureOf(runUpload(image, { uploadUrl: url }));
  assert.match(String(resumed), /unable to resume upload/);

  // Left unwritten past its one second (which ends on a whole second, at most two from now).
  const created = await fetch(shortLivedEndpoint, {
    method: "POST",
    headers: { "Tus-Resumable": "1.0.0", "Upload-Length": "10", "Upload-Metadata": "sessionid NDI=,filename eC5wbmc=" },
  });
  assert.equal(created.status, 201);
  assert.ok(created.headers.get("upload-expires"));
  const expiredUrl = new URL(created.headers.get("location"), shortLivedEndpoint).href;
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const expired = await fetch(expiredUrl, { method: "HEAD", headers: { "Tus-Resumable": "1.0.0" } });
  assert.equal(expired.status, 410);
  const late = await failureOf(runUpload(Buffer.from("0123456789"), { uploadUrl: expiredUrl }));
  assert.equal(statusOf(late), 410);
});

test("an upload larger than Tus-Max-Size is refused with 413", async () => {
  const options = await fetch(limitedEndpoint, { method: "OPTIONS" });
  assert.equal(options.status, 204);
  assert.equal(options.headers.get("tus-max-size"), "100000");
  assert.equal(options.headers.get("tus-version"), "1.0.0");
  assert.match(options.headers.get("tus-extension"), /creation-with-upload/);
  const error = await failureOf(runUpload(crypto.randomBytes(100001), {
    endpoint: limitedEndpoint,
    metadata: { sessionid: "42", filename: "large.png" },
  }));
  assert.equal(statusOf(error), 413);
  await runUpload(crypto.randomBytes(100000), {
    endpoint: limitedEndpoint,
    metadata: { sessionid: "42", filename: "large.png" },
  });
  assert.equal(stored(limited, "large.png").length, 100000);
});

test("a session id that names no folder is refused at creation", async () => {
  const sent = recorder();
  const error = await failureOf(runUpload(crypto.randomBytes(1000), {
    endpoint,
    metadata: { sessionid: "43", filename: "nowhere.png" },
    onBeforeRequest: sent.onBeforeRequest,
  }));
  assert.equal(statusOf(error), 403);
  assert.match(error.originalResponse.getBody(), /^\{"error":"Invalid sessionid\..*MobileLog\/43"\}$/);
  assert.deepEqual(sent.requests.map((r) => r.method), ["POST"]); // no byte was sent
  assert.equal(fs.existsSync(path.join(site.site, "MobileLog", "43")), false);
});
