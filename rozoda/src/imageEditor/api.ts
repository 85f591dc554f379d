// The desktop's four pixel commands and the clipboard picture, as the image editor uses them.
// Pictures travel as bare RGBA bodies with their size in headers; a filter answers with a frame
// (width and height as little-endian 32-bit numbers, then the RGBA bytes).
import { invoke } from '../desktop';

export interface HeldReply {
  handle: number;
  width: number;
  height: number;
}

export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}

// A picture in the page: straight-alpha RGBA, row after row.
export interface Picture {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

export function parseFrame(buffer: ArrayBuffer): Picture {
  if (buffer.byteLength < 8) throw `a frame needs 8 header bytes, not ${buffer.byteLength}`;
  const view = new DataView(buffer);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const want = 8 + width * height * 4;
  if (buffer.byteLength !== want) throw `a ${width}×${height} frame is ${want} bytes, not ${buffer.byteLength}`;
  return { width, height, data: new Uint8ClampedArray(buffer, 8) };
}

const sizeHeaders = (width: number, height: number) => ({ 'x-width': String(width), 'x-height': String(height) });

const bytesOf = (data: Uint8Array | Uint8ClampedArray) => new Uint8Array(data.buffer, data.byteOffset, data.byteLength);

export function pixelsHold(p: Picture): Promise<HeldReply> {
  return invoke<HeldReply>('pixels_hold', bytesOf(p.data), sizeHeaders(p.width, p.height));
}

export async function pixelsFilter(
  handle: number,
  filter: string,
  params: Record<string, number>,
  area: Area,
  proxyEdge?: number,
): Promise<Picture> {
  const args: Record<string, unknown> = { handle, filter, params, area };
  if (proxyEdge !== undefined) args.proxyEdge = proxyEdge;
  return parseFrame(await invoke<ArrayBuffer>('pixels_filter', args));
}

// The healed layer: RGBA whose alpha is the cover, 0 away from the stroke.
export async function pixelsHeal(dest: Picture, source: Picture, cover: Uint8Array): Promise<Uint8ClampedArray> {
  const n = dest.width * dest.height;
  const body = new Uint8Array(9 * n);
  body.set(bytesOf(dest.data), 0);
  body.set(bytesOf(source.data), 4 * n);
  body.set(cover, 8 * n);
  const reply = await invoke<ArrayBuffer>('pixels_heal', body, sizeHeaders(dest.width, dest.height));
  return new Uint8ClampedArray(reply);
}

export const pixelsRelease = (handle: number) => invoke<boolean>('pixels_release', { handle });

export interface ClipboardPicture {
  mimeType: string;
  dataBase64: string;
  width: number;
  height: number;
}

export const readClipboardImage = () => invoke<ClipboardPicture | null>('read_clipboard_image');
