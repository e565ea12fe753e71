// What Node's own HTTP parser makes of raw requests: a node:http server with
// the strict parser (insecureHTTPParser: false, the Host check on) listens on
// a loopback port, and each request read as JSON from standard input is
// written raw into a connection of its own, followed by the client's end of
// sending. Prints one JSON array, a verdict per request, in order:
//
//   {verdict: "accept", method, target}        the handler got the whole request
//   {verdict: "refuse", status, error}          the client error path (or the Host
//                                                check) answered it, or it never ended
//   {verdict: "none"}                            no request at all, and no error
//
// Input: a JSON array of base64 strings. Only the first request of each
// connection counts: what follows a whole request is never looked at.
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';

const caseLimit = 5_000; // ms for one request's verdict
const workers = 8;

// Per connection, keyed by the client's port: what the server side saw.
const seen = new Map();
const record = (socket) => {
  const port = socket.remotePort;
  if (!seen.has(port)) seen.set(port, {});
  return seen.get(port);
};

const server = http.createServer({ insecureHTTPParser: false, requireHostHeader: true });

const accepted = (req) => ({ verdict: 'accept', method: req.method, target: req.url });

// The handler counts a request accepted once its whole body has been read.
server.on('request', (req, res) => {
  const state = record(req.socket);
  if (!state.request) state.request = req;
  req.on('end', () => {
    if (!state.done && state.request === req) state.done = accepted(req);
    res.end('ok');
  });
  req.resume();
});
// CONNECT and Upgrade requests take their own events; the parser has read
// their heads whole, and their bodies are no longer HTTP.
for (const name of ['connect', 'upgrade']) {
  server.on(name, (req, socket) => {
    const state = record(socket);
    if (!state.done) state.done = accepted(req);
    socket.destroy();
  });
}
// The client error path, as Node's default answers it. The parser reads on
// past a whole request before its 'end' is emitted: an error in what follows
// it leaves that request accepted.
server.on('clientError', (error, socket) => {
  const state = record(socket);
  if (!state.done && state.request?.complete) state.done = accepted(state.request);
  if (!state.done) {
    const status = error.code === 'HPE_HEADER_OVERFLOW' ? 431 : 400;
    state.done = { verdict: 'refuse', status, error: error.code || error.message };
  }
  if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
  else socket.destroy();
});

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();

// Writes one request and ends sending; resolves with the verdict once the
// connection has closed or the case's time is up.
function verdict(bytes) {
  return new Promise((resolve) => {
    const client = net.connect({ port, host: '127.0.0.1' });
    const chunks = [];
    let localPort;
    let finished = false;
    const finish = (timedOut) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      client.destroy();
      const state = seen.get(localPort) || {};
      seen.delete(localPort);
      if (state.done) return resolve(state.done);
      // No event of the server's own: the Host check answers 400 itself.
      const answer = Buffer.concat(chunks).toString('latin1');
      const status = answer.match(/^HTTP\/1\.1 (\d{3})/);
      if (status) return resolve({ verdict: 'refuse', status: Number(status[1]), error: 'answered before the handler' });
      if (state.request) return resolve({ verdict: 'refuse', status: null, error: timedOut ? 'the body never ended' : 'closed before the body ended' });
      resolve(timedOut ? { verdict: 'refuse', status: null, error: 'no verdict in time' } : { verdict: 'none' });
    };
    const timer = setTimeout(() => finish(true), caseLimit);
    client.on('connect', () => {
      localPort = client.localPort;
      client.end(bytes);
    });
    client.on('data', (chunk) => chunks.push(chunk));
    client.on('error', () => {});
    // The server side's events come before its close reaches the client,
    // but a moment's grace lets a late one land.
    client.on('close', () => setTimeout(() => finish(false), 20));
  });
}

const requests = JSON.parse(readFileSync(0, 'utf8')).map((b64) => Buffer.from(b64, 'base64'));
const results = new Array(requests.length);
let next = 0;
await Promise.all(Array.from({ length: workers }, async () => {
  while (next < requests.length) {
    const i = next++;
    results[i] = await verdict(requests[i]);
  }
}));
server.close();
server.closeAllConnections();
console.log(JSON.stringify(results));
