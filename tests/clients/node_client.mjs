// A client of the forkserve suite written on Node's own http module, in two modes:
//
//   strict METHOD URL BODY: one request through an agent that keeps its
//   connections (as Node's global agent does since Node 19); prints one JSON
//   object with the status, the headers, the body, every error the request or
//   its socket raised (a byte after the answer is a parse error) and whether
//   the socket closed.
//
//   pool URL REQUESTS WORKERS INDEX CLICKED: REQUESTS requests, alternating
//   GET / and POST /clicked, from WORKERS concurrent loops through one
//   keep-alive agent; an answer is right when it is a 200 with the bytes of
//   the file INDEX or CLICKED. Prints one JSON object with the failures.
//
//   post URL FILE length|chunked plain: the bytes of FILE posted with fetch,
//   with a Content-Length or as a stream, which fetch sends chunked; prints
//   one JSON object with the status and the body of the answer.
import http from 'node:http';
import { readFileSync } from 'node:fs';

const requestTimeout = 10_000;

function send(agent, method, target, body) {
  return new Promise((resolve) => {
    const errors = [];
    const headers = body ? { 'Content-Type': 'application/x-www-form-urlencoded',
                             'Content-Length': Buffer.byteLength(body) } : {};
    const request = http.request(target, { method, agent, headers, timeout: requestTimeout });
    request.on('timeout', () => request.destroy(new Error('timed out')));
    request.on('error', (error) => {
      errors.push(error.code || error.message);
      resolve({ errors });
    });
    request.on('response', (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({
        status: response.statusCode, headers: response.headers,
        body: Buffer.concat(chunks), complete: response.complete, socket: request.socket, errors,
      }));
    });
    request.end(body || undefined);
  });
}

async function strict(method, target, body) {
  const agent = new http.Agent({ keepAlive: true });
  const answer = await send(agent, method, target, body);
  const result = { errors: answer.errors };
  if (answer.status !== undefined) {
    Object.assign(result, {
      status: answer.status, headers: answer.headers, complete: answer.complete,
      body: answer.body.toString('base64'),
    });
    // Whatever the server does after the answer: close, or send more bytes,
    // which the parser of the pooled socket takes for a broken next answer.
    const socket = answer.socket;
    socket.on('error', (error) => result.errors.push(error.code || error.message));
    result.closed = await new Promise((resolve) => {
      if (socket.destroyed) return resolve(true);
      const timer = setTimeout(() => resolve(false), 2000);
      socket.on('close', () => {
        clearTimeout(timer);
        resolve(true);
      });
    });
  }
  agent.destroy();
  return result;
}

async function pool(target, requests, workers, index, clicked) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: workers });
  const result = { requests, failures: 0, errors: {} };
  const fail = (what) => {
    result.failures += 1;
    result.errors[what] = (result.errors[what] || 0) + 1;
  };
  let next = 0;
  const loop = async () => {
    while (next < requests) {
      const post = next++ % 2 === 1;
      const answer = post ? await send(agent, 'POST', `${target}/clicked`, 'x=1')
                          : await send(agent, 'GET', `${target}/`, '');
      if (answer.errors.length) fail(answer.errors.join(' '));
      else if (answer.status !== 200 || !answer.body.equals(post ? clicked : index))
        fail(`status ${answer.status}, ${answer.body.length} body bytes`);
    }
  };
  await Promise.all(Array.from({ length: workers }, loop));
  agent.destroy();
  return result;
}

async function postFile(target, file, framing) {
  const bytes = readFileSync(file);
  const options = { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' },
                    signal: AbortSignal.timeout(requestTimeout) };
  if (framing === 'chunked') {
    // A stream has no length of its own: fetch sends it chunked, a piece a chunk.
    const step = Math.max(1, Math.ceil(bytes.length / 7));
    let offset = 0;
    options.body = new ReadableStream({
      pull(controller) {
        if (offset >= bytes.length) return controller.close();
        controller.enqueue(bytes.subarray(offset, offset + step));
        offset += step;
      },
    });
    options.duplex = 'half';
  } else {
    options.body = bytes;
  }
  try {
    const response = await fetch(target, options);
    const body = Buffer.from(await response.arrayBuffer());
    return { status: response.status, body: body.toString('base64') };
  } catch (error) {
    return { error: `${error.name}: ${error.cause?.code || error.cause?.message || error.message}` };
  }
}

const [mode, ...rest] = process.argv.slice(2);
let result;
if (mode === 'strict' && rest.length === 3) {
  result = await strict(rest[0], rest[1], rest[2]);
} else if (mode === 'pool' && rest.length === 5) {
  result = await pool(rest[0], Number(rest[1]), Number(rest[2]), readFileSync(rest[3]),
                      readFileSync(rest[4]));
} else if (mode === 'post' && rest.length === 4 && rest[3] === 'plain') {
  result = await postFile(rest[0], rest[1], rest[2]);
} else {
  console.error('usage: node_client.mjs strict METHOD URL BODY | pool URL REQUESTS WORKERS INDEX CLICKED | '
                + 'post URL FILE length|chunked plain');
  process.exit(2);
}
console.log(JSON.stringify(result));
