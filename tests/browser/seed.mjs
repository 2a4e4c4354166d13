// Seeding a folder's content from Node through the sync API, as a device
// would: chunks and a manifest uploaded as a pack, then one commit. The
// browser tests use it so that the interface is driven only for what a test
// is about.
import { randomBytes } from 'node:crypto';

export const ROOT = '00000000000000000000000000000000';

// ---- BLAKE3 (hash mode, 32-byte output), enough for test content ----

const IV = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
const PERMUTATION = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8];
const CHUNK_START = 1;
const CHUNK_END = 2;
const PARENT = 4;
const ROOT_FLAG = 8;
const CHUNK_LEN = 1024;

const rotr = (x, n) => ((x >>> n) | (x << (32 - n))) >>> 0;

function compress(cv, m, counter, blockLen, flags) {
  const s = [...cv, IV[0], IV[1], IV[2], IV[3], counter >>> 0, Math.floor(counter / 2 ** 32) >>> 0, blockLen, flags];
  const g = (a, b, c, d, x, y) => {
    s[a] = (s[a] + s[b] + x) >>> 0; s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = (s[a] + s[b] + y) >>> 0; s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotr(s[b] ^ s[c], 7);
  };
  let w = [...m];
  for (let round = 0; round < 7; round += 1) {
    g(0, 4, 8, 12, w[0], w[1]); g(1, 5, 9, 13, w[2], w[3]);
    g(2, 6, 10, 14, w[4], w[5]); g(3, 7, 11, 15, w[6], w[7]);
    g(0, 5, 10, 15, w[8], w[9]); g(1, 6, 11, 12, w[10], w[11]);
    g(2, 7, 8, 13, w[12], w[13]); g(3, 4, 9, 14, w[14], w[15]);
    w = PERMUTATION.map((i) => w[i]);
  }
  return s.slice(0, 8).map((v, i) => (v ^ s[i + 8]) >>> 0);
}

function words(block) {
  const padded = new Uint8Array(64);
  padded.set(block);
  const view = new DataView(padded.buffer);
  return Array.from({ length: 16 }, (_, i) => view.getUint32(i * 4, true));
}

function chunkCv(bytes, index, root) {
  let cv = IV;
  const blocks = Math.max(1, Math.ceil(bytes.length / 64));
  for (let b = 0; b < blocks; b += 1) {
    const block = bytes.subarray(b * 64, b * 64 + 64);
    let flags = (b === 0 ? CHUNK_START : 0) | (b === blocks - 1 ? CHUNK_END : 0);
    if (root && b === blocks - 1) flags |= ROOT_FLAG;
    cv = compress(cv, words(block), index, block.length, flags);
  }
  return cv;
}

function subtree(bytes, first, count, root) {
  if (count === 1) return chunkCv(bytes.subarray(first * CHUNK_LEN, (first + 1) * CHUNK_LEN), first, root);
  let left = 1;
  while (left * 2 < count) left *= 2;
  const l = subtree(bytes, first, left, false);
  const r = subtree(bytes, first + left, count - left, false);
  return compress(IV, [...l, ...r], 0, 64, PARENT | (root ? ROOT_FLAG : 0));
}

export function blake3(bytes) {
  const cv = subtree(bytes, 0, Math.max(1, Math.ceil(bytes.length / CHUNK_LEN)), true);
  const out = Buffer.alloc(32);
  cv.forEach((v, i) => out.writeUInt32LE(v, i * 4));
  return out;
}

// ---- Seeding ----

const newId = () => randomBytes(16).toString('hex');
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const device = newId();

function pack(pieces) {
  const records = pieces.map((bytes) => {
    const head = Buffer.alloc(36);
    blake3(bytes).copy(head, 0);
    head.writeUInt32BE(bytes.length, 32);
    return Buffer.concat([head, bytes]);
  });
  return new Uint8Array(Buffer.concat(records));
}

async function commit(server, token, ns, ops) {
  const reply = await server.api(token, 'POST', `/v1/ns/${ns}/commit`, {
    op_id: newId(), device, device_name: 'seed', ops,
  });
  if (reply.result !== 'committed') throw new Error(`commit rejected: ${JSON.stringify(reply)}`);
  return reply.seq;
}

// The body of a file's revision, after its chunk and manifest are stored.
async function fileBody(server, token, ns, bytes, mode, mtime) {
  const data = Buffer.from(bytes);
  const manifest = Buffer.from(JSON.stringify({
    v: 1,
    size: data.length,
    segments: data.length ? [{ offset: 0, chunks: [{ hash: blake3(data).toString('hex'), len: data.length }] }] : [],
  }));
  await server.api(token, 'POST', `/v1/ns/${ns}/chunks/upload`, pack(data.length ? [data, manifest] : [manifest]));
  return {
    content: { type: 'file', manifest: blake3(manifest).toString('hex'), size: data.length },
    metadata: { mode, mtime: { sec: mtime, nsec: 0 } },
  };
}

const now = () => Math.floor(Date.now() / 1000);

// Each resolves with {object, revision}.
export async function putFile(server, token, ns, name, bytes, { parent = ROOT, mode = 0o644, mtime = now() } = {}) {
  const object = newId();
  const revision = newId();
  const body = await fileBody(server, token, ns, typeof bytes === 'string' ? Buffer.from(bytes) : bytes, mode, mtime);
  await commit(server, token, ns, [{ op: 'create', object, revision, body, link: { parent, name: b64(name) } }]);
  return { object, revision };
}

export async function replaceFile(server, token, ns, file, bytes, { mode = 0o644, mtime = now() } = {}) {
  const revision = newId();
  const body = await fileBody(server, token, ns, typeof bytes === 'string' ? Buffer.from(bytes) : bytes, mode, mtime);
  await commit(server, token, ns, [{ op: 'update', object: file.object, base: file.revision, revision, body }]);
  return { object: file.object, revision };
}

export async function makeDir(server, token, ns, name, { parent = ROOT, mtime = now() } = {}) {
  const object = newId();
  const revision = newId();
  await commit(server, token, ns, [{
    op: 'create', object, revision,
    body: { content: { type: 'dir' }, metadata: { mode: 0o755, mtime: { sec: mtime, nsec: 0 } } },
    link: { parent, name: b64(name) },
  }]);
  return { object, revision };
}

export async function makeSymlink(server, token, ns, name, target, { parent = ROOT } = {}) {
  const object = newId();
  const revision = newId();
  await commit(server, token, ns, [{
    op: 'create', object, revision,
    body: { content: { type: 'symlink', target: b64(target) }, metadata: { mode: 0o777, mtime: { sec: now(), nsec: 0 } } },
    link: { parent, name: b64(name) },
  }]);
  return { object, revision };
}

// Many files in one commit: [{name, bytes, mtime}], each distinct content
// stored once. Resolves with their {object, revision}s in order.
export async function putFiles(server, token, ns, files, { parent = ROOT, mode = 0o644 } = {}) {
  const bodies = new Map();
  const ops = [];
  const made = [];
  for (const { name, bytes, mtime = now() } of files) {
    const data = typeof bytes === 'string' ? Buffer.from(bytes) : Buffer.from(bytes);
    const key = data.toString('base64');
    if (!bodies.has(key)) bodies.set(key, await fileBody(server, token, ns, data, mode, 0));
    const body = bodies.get(key);
    const object = newId();
    const revision = newId();
    ops.push({ op: 'create', object, revision, body: { ...body, metadata: { mode, mtime: { sec: mtime, nsec: 0 } } }, link: { parent, name: b64(name) } });
    made.push({ object, revision });
  }
  await commit(server, token, ns, ops);
  return made;
}
