// Writes geo pack files: the five payload tables, the gzip payload, its SHA-256, the
// Ed25519 signature over the hash text and the container with its JSON header.
import { createHash, sign } from 'node:crypto';
import { gzipSync } from 'node:zlib';

export class ByteWriter {
  constructor() {
    this.chunks = [];
    this.buffer = Buffer.alloc(1 << 20);
    this.length = 0;
  }
  room(n) {
    if (this.length + n > this.buffer.length) {
      this.chunks.push(this.buffer.subarray(0, this.length));
      this.buffer = Buffer.alloc(Math.max(1 << 20, n));
      this.length = 0;
    }
  }
  u8(v) { this.room(1); this.buffer.writeUInt8(v, this.length); this.length += 1; }
  u16(v) { this.room(2); this.buffer.writeUInt16LE(v, this.length); this.length += 2; }
  u32(v) { this.room(4); this.buffer.writeUInt32LE(v, this.length); this.length += 4; }
  i32(v) { this.room(4); this.buffer.writeInt32LE(v, this.length); this.length += 4; }
  bytes(b) { this.room(b.length); b.copy(this.buffer, this.length); this.length += b.length; }
  done() { return Buffer.concat([...this.chunks, this.buffer.subarray(0, this.length)]); }
}

// Interns texts so that equal texts share one id; id 0 is the empty text. Regions and
// cities join on the id of their key text, so this sharing is required, not an economy.
export class StringTable {
  constructor() {
    this.ids = new Map([['', 0]]);
    this.texts = [''];
  }
  id(text) {
    let id = this.ids.get(text);
    if (id === undefined) {
      if (Buffer.byteLength(text, 'utf8') > 0xffff) throw new Error(`string too long: ${text}`);
      id = this.texts.length;
      this.ids.set(text, id);
      this.texts.push(text);
    }
    return id;
  }
}

// rings: arrays of [lat, lon] in 1e-4 degree integers, not closed.
function writePolygon(out, rings) {
  if (rings.length > 0xffff) throw new Error('too many rings');
  out.u16(rings.length);
  for (const ring of rings) {
    out.u32(ring.length);
    let lat = 0;
    let lon = 0;
    for (const [pLat, pLon] of ring) {
      out.i32(pLat - lat);
      out.i32(pLon - lon);
      lat = pLat;
      lon = pLon;
    }
  }
}

function writeBox(out, box) {
  out.i32(box.minLat);
  out.i32(box.maxLat);
  out.i32(box.minLon);
  out.i32(box.maxLon);
}

// tables: { langs, strings: StringTable, countries, regions, outlines, cities } with
// names as string ids, one per language.
export function writePayload(tables) {
  const out = new ByteWriter();
  const { strings } = tables;
  out.u32(strings.texts.length);
  for (const text of strings.texts) {
    const bytes = Buffer.from(text, 'utf8');
    out.u16(bytes.length);
    out.bytes(bytes);
  }
  const names = (ids) => {
    if (ids.length !== tables.langs.length) throw new Error('name column count');
    for (const id of ids) out.u32(id);
  };
  out.u16(tables.countries.length);
  for (const c of tables.countries) {
    out.bytes(Buffer.from(c.cc, 'ascii'));
    out.u8(c.cityState ? 1 : 0);
    names(c.names);
  }
  out.u32(tables.regions.length);
  for (const r of tables.regions) {
    out.u16(r.country);
    out.u8(r.municipality ? 1 : 0);
    out.u32(r.key);
    names(r.names);
    writeBox(out, r.box);
    writePolygon(out, r.rings);
  }
  out.u32(tables.outlines.length);
  for (const o of tables.outlines) {
    out.u16(o.country);
    writeBox(out, o.box);
    writePolygon(out, o.rings);
  }
  out.u32(tables.cities.length);
  for (const c of tables.cities) {
    out.u16(c.country);
    out.u32(c.key);
    out.i32(c.lat);
    out.i32(c.lon);
    out.u32(c.population);
    names(c.names);
  }
  return out.done();
}

// The whole pack file. gzip output is a function of the input bytes alone (no time,
// no file name), and Ed25519 signatures are deterministic, so equal inputs give
// equal files.
export function writePack({ payload, version, builtAt, attribution, langs, counts, privateKey }) {
  const compressed = gzipSync(payload, { level: 9 });
  const payloadSha256 = createHash('sha256').update(compressed).digest('hex');
  const signatureHex = sign(null, Buffer.from(payloadSha256, 'utf8'), privateKey).toString('hex');
  const header = JSON.stringify({
    version,
    builtAt,
    attribution,
    langs,
    countryCount: counts.countries,
    admin1Count: counts.regions,
    admin0Count: counts.outlines,
    cityCount: counts.cities,
    payloadSha256,
    signatureHex,
  });
  const head = Buffer.alloc(10);
  head.write('CLGP', 0, 'ascii');
  head.writeUInt16LE(2, 4);
  const headerBytes = Buffer.from(header, 'utf8');
  head.writeUInt32LE(headerBytes.length, 6);
  return { file: Buffer.concat([head, headerBytes, compressed]), compressed };
}
