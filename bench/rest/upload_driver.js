// The client side of bench/rest/resumable_uploads.sh: COUNT uploads of one
// image of SIZE random bytes, CONCURRENCY at a time, through a relay that
// counts what the clients send (and, with CUT_AFTER, cuts every connection
// after that many bytes, as a link that keeps dropping). Prints one JSON
// line: uploads stored, seconds, the bytes sent per image and the attempts.
//
//   node upload_driver.js MODE URL SIZE CONCURRENCY COUNT [CUT_AFTER]
//
// MODE image: UploadImage's JSON with the image as Base64, sent again from
//             the start after a drop (at most 20 times an image)
//      tus:   tus-js-client's default, the whole image in one PATCH,
//             resuming from the server's offset after a drop
//      raw:   the image's bytes in one POST (nginx's /upload, the floor)
"use strict";

const crypto = require("node:crypto");
const http = require("node:http");
const path = require("node:path");
const tus = require(path.join(__dirname, "../../vendor/node_modules/tus-js-client"));
const { startRelay } = require(path.join(__dirname, "../../tests/support/relay"));

const [mode, url, size, concurrency, count, cutAfter] = process.argv.slice(2);
const bytes = Number(size);
const image = crypto.randomBytes(bytes);
const kSuccess = '{"result":["{\\"result\\":\\"success\\"}"]}';
const kAttempts = 20;

function post(agent, target, body, headers) {
  return new Promise((resolve) => {
    const request = http.request(target, { method: "POST", agent, headers: { ...headers, "Content-Length": body.length } },
      (response) => {
        let text = "";
        response.on("data", (chunk) => { text += chunk; });
        response.on("end", () => resolve({ status: response.statusCode, text }));
        response.on("error", () => resolve({ status: 0, text }));
      });
    request.on("error", () => resolve({ status: 0, text: "" }));
    request.end(body);
  });
}

async function main() {
  const target = new URL(url);
  const relay = await startRelay({
    port: Number(target.port),
    cutAfter: () => (cutAfter ? Number(cutAfter) : Infinity),
  });
  target.port = String(relay.port);
  const agent = new http.Agent({ keepAlive: true, maxSockets: Number(concurrency) });
  const json = Buffer.from(JSON.stringify({ sessionid: "bench", filename: "NAME", image: image.toString("base64") }));
  let next = 0, stored = 0, attempts = 0, failed = 0;

  const one = async (worker) => {
    const name = `w${worker}.png`;
    if (mode === "tus") {
      await new Promise((resolve) => {
        const upload = new tus.Upload(image, {
          endpoint: target.href,
          metadata: { sessionid: "bench", filename: name },
          // A phone comes back after a moment, not at once.
          retryDelays: Array(kAttempts).fill(250),
          onBeforeRequest: (req) => { if (req.getMethod() === "PATCH") ++attempts; },
          onSuccess: () => { ++stored; resolve(); },
          onError: () => { ++failed; resolve(); },
        });
        upload.start();
      });
      return;
    }
    const body = mode === "image" ? Buffer.from(json.toString().replace("NAME", name)) : image;
    const headers = { "Content-Type": mode === "image" ? "application/json" : "application/octet-stream" };
    for (let attempt = 0; attempt < kAttempts; ++attempt) {
      ++attempts;
      const reply = await post(agent, target, body, headers);
      if (reply.status === 200 && (mode !== "image" || reply.text === kSuccess)) {
        ++stored;
        return;
      }
      if (cutAfter) await new Promise((resolve) => setTimeout(resolve, 250));
    }
    ++failed;
  };

  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Number(concurrency) }, async (_, worker) => {
    while (next < Number(count)) {
      ++next;
      await one(worker);
    }
  }));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  agent.destroy();
  await relay.close();
  console.log(JSON.stringify({ stored, failed, seconds, attempts, sentPerImage: relay.stats.sent / Number(count) }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
