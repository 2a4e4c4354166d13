// The web client: the whole browser interface, drawn into #app. A thin
// client of the server's /v1 API: it keeps nothing but its display settings,
// asks the server for every listing and sends every change as one request.
// Nothing from the server is ever inserted as markup: names and messages
// reach the page as text only.

// ---- Constants and settings ----

export const PART_BYTES = 16777216;
export const TEXT_PREVIEW_BYTES = 262144;
export const LEVELS = ['read', 'write', 'manage'];
export const LEVEL_TEXT = { read: 'Can view', write: 'Can edit', manage: 'Can manage' };
export const atLeast = (level, least) => LEVELS.indexOf(level) >= LEVELS.indexOf(least);
export const IS_PUBLIC = location.pathname.startsWith('/s/');

const SETTINGS_KEY = 'tolvo.settings';
// The first choice of each list is the one taken when the stored value is
// absent, unreadable or unknown.
const SETTING_CHOICES = {
  theme: ['system', 'light', 'dark'],
  clock: ['24h', '12h'],
  date: ['yyyy-mm-dd', 'dd.mm.yyyy', 'dd/mm/yyyy', 'mm/dd/yyyy', 'd mmm yyyy', 'mmm d, yyyy'],
};

export function readSettings(text) {
  let stored = {};
  try {
    const parsed = JSON.parse(text ?? 'null');
    if (parsed && typeof parsed === 'object') stored = parsed;
  } catch {
    stored = {};
  }
  const settings = {};
  for (const [key, choices] of Object.entries(SETTING_CHOICES)) {
    settings[key] = choices.includes(stored[key]) ? stored[key] : choices[0];
  }
  return settings;
}

function loadSettings() {
  let text = null;
  try {
    text = localStorage.getItem(SETTINGS_KEY);
  } catch {
    text = null;
  }
  return readSettings(text);
}

// What this page knows; lost on reload.
export const state = {
  me: null,
  shared: null,
  users: null,
  current: null,
  openFolder: null,
  sort: { key: 'name', dir: 1 },
  gen: 0,
  routingStarted: false,
  ticketRunning: false,
  publicView: null,
  settings: loadSettings(),
  // Running upload tasks; each has cancel(). Filled by the uploads.
  uploads: [],
};

// ---- Errors ----

export class ApiError extends Error {
  constructor(status, text) {
    super(text || (status === 0 ? 'The server could not be reached.' : `The server answered ${status}.`));
    this.name = 'ApiError';
    this.status = status;
  }
}

export class UserError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UserError';
  }
}

export class Cancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'Cancelled';
  }
}

// Runs fn for an event and reports what it throws: cancellations are
// dropped, and so is a 401 on a signed-in page (the sign-in screen says it).
export function guard(fn) {
  return (...args) => {
    try {
      const result = fn(...args);
      if (result && typeof result.catch === 'function') result.catch(report);
      return result;
    } catch (error) {
      report(error);
      return undefined;
    }
  };
}

// How a reported failure reaches the user: the start-up sets it (an error
// toast); until then the console has it.
let showFailure = () => {};

export function setShowFailure(show) {
  showFailure = show;
}

export function report(error) {
  if (error instanceof Cancelled) return;
  if (error instanceof ApiError && error.status === 401 && !IS_PUBLIC) return;
  console.warn(error);
  showFailure(error?.message ?? String(error));
}

// ---- Elements ----

// el('a', {class: 'x', href: '#/'}, 'text', child): attributes are set as
// attributes (never a style), children are nodes or text.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') node.textContent = value;
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), guard(value));
    else if (name === 'style') throw new Error('styles go through the CSSOM');
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

const CONTROLS = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])';

// The first control under root that is drawn and may take the focus.
export function firstControl(root) {
  for (const node of root?.querySelectorAll(CONTROLS) ?? []) {
    if (node.getClientRects().length > 0 && !node.closest('[inert]')) return node;
  }
  return null;
}

// Whether the focus was lost: nothing, or the page itself, has it.
export const focusLost = () => !document.activeElement || document.activeElement === document.body ||
  !document.activeElement.isConnected;

// ---- Icons ----

const SVG = 'http://www.w3.org/2000/svg';
const ICON_PATHS = {
  folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2h8.8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z'],
  'folder-plus': ['M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2h8.8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z', 'M12 10.5v5', 'M9.5 13h5'],
  'folder-upload': ['M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2h8.8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z', 'M12 16v-5', 'M9.8 13.2 12 11l2.2 2.2'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  menu: ['M4 7h16', 'M4 12h16', 'M4 17h16'],
  plus: ['M12 5v14', 'M5 12h14'],
  more: ['M6 12h.01', 'M12 12h.01', 'M18 12h.01'],
  upload: ['M12 16V4', 'M7 9l5-5 5 5', 'M5 20h14'],
  download: ['M12 4v12', 'M7 11l5 5 5-5', 'M5 20h14'],
  share: ['M18 8a3 3 0 1 0-2.8-4', 'M6 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M18 22a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M8.6 13.5l6.8 4', 'M15.4 6.5l-6.8 4'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
  history: ['M3 12a9 9 0 1 0 3-6.7', 'M3 4v4h4', 'M12 7v5l3 2'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  chevron: ['M6 9l6 6 6-6'],
  people: ['M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M2 21a7 7 0 0 1 14 0', 'M16 3.5a4 4 0 0 1 0 7', 'M18 14a6 6 0 0 1 4 7'],
  settings: ['M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z'],
  shared: ['M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2', 'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M19 8v6', 'M22 11h-6'],
  sun: ['M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M12 1v2', 'M12 21v2', 'M4.2 4.2l1.4 1.4', 'M18.4 18.4l1.4 1.4', 'M1 12h2', 'M21 12h2', 'M4.2 19.8l1.4-1.4', 'M18.4 5.6l1.4-1.4'],
  moon: ['M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z'],
  'sign-out': ['M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4', 'M16 17l5-5-5-5', 'M21 12H9'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3 12h18', 'M12 3a14 14 0 0 1 0 18', 'M12 3a14 14 0 0 0 0 18'],
};

const iconCache = new Map();

// Each icon is drawn once and cloned after: a long listing asks for two a row.
export function icon(name, extra) {
  const key = `${name} ${extra ?? ''}`;
  const cached = iconCache.get(key);
  if (cached) return cached.cloneNode(true);
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}${extra ? ` ${extra}` : ''}`);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICON_PATHS[name] ?? []) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  iconCache.set(key, svg);
  return svg.cloneNode(true);
}

function button(label, { className = '', iconName, title, onclick, disabled } = {}) {
  const node = el('button', { class: `btn${className ? ` ${className}` : ''}`, type: 'button', title, disabled, onclick });
  if (iconName) node.append(icon(iconName));
  node.append(el('span', { text: label }));
  return node;
}

// ---- File types ----

const TYPE_EXTENSIONS = {
  image: 'png jpg jpeg jpe gif webp avif bmp svg ico apng',
  video: 'mp4 m4v webm mov ogv',
  audio: 'mp3 wav ogg oga m4a aac flac opus weba',
  pdf: 'pdf',
  text: 'txt text md markdown rst json jsonl ndjson js mjs cjs ts tsx jsx rs py rb go c h cc cpp hpp cxx java kt kts swift sh bash zsh fish ps1 bat cmd toml yaml yml ini cfg conf log csv tsv xml html htm css scss less sql lua pl php r m mm gradle properties env tex srt vtt diff patch lock gitignore gitattributes editorconfig',
  archive: 'zip tar gz tgz bz2 xz zst 7z rar dmg iso',
};
const TYPE_BY_EXTENSION = new Map();
for (const [type, list] of Object.entries(TYPE_EXTENSIONS)) {
  for (const ext of list.split(' ')) TYPE_BY_EXTENSION.set(ext, type);
}
const TEXT_NAMES = new Set(['makefile', 'dockerfile', 'readme', 'license', 'copying', 'changelog', 'authors']);

export function fileType(name) {
  const lower = String(name ?? '').toLowerCase();
  const dot = lower.lastIndexOf('.');
  const ext = dot >= 0 ? lower.slice(dot + 1) : null;
  if (ext !== null && TYPE_BY_EXTENSION.has(ext)) return TYPE_BY_EXTENSION.get(ext);
  return TEXT_NAMES.has(lower) ? 'text' : 'other';
}

// The icon of a listed entry: kind is "dir", "symlink" or "file".
export function entryIcon(kind, name) {
  if (kind === 'dir') return icon('folder', 't-folder');
  if (kind === 'symlink') return icon('link', 't-link');
  return icon('file', `t-${fileType(name)}`);
}

// ---- Requests ----

const WEB_HEADER = 'X-Tolvo-Web';

// What a 401 on a signed-in page shows: the sign-in screen, which the
// start-up hands over.
let whenSignedOut = () => {};

export function setWhenSignedOut(show) {
  whenSignedOut = show;
}

export async function request(method, path, body) {
  const headers = {};
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers };
  if (method !== 'GET' && method !== 'HEAD') headers[WEB_HEADER] = '1';
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch (error) {
    throw new ApiError(0, `The server could not be reached (${error?.message ?? error}).`);
  }
  const text = await reply.text().catch(() => '');
  if (!reply.ok) {
    if (reply.status === 401 && !IS_PUBLIC && state.me) whenSignedOut();
    throw new ApiError(reply.status, text.trim());
  }
  if (reply.status === 204 || text === '') return null;
  const type = reply.headers.get('content-type') ?? '';
  if (type.includes('json')) return JSON.parse(text);
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// A folder's top in a dir or item reply gets the user's own name for it.
function applyOwnName(path, reply) {
  const m = /^\/v1\/ns\/([^/]+)\/(dir|item)\//.exec(path);
  if (!m || !reply || !state.me) return reply;
  const ns = decodeURIComponent(m[1]);
  const own = state.me.folders?.find((f) => f.folder === ns)?.name;
  if (!own) return reply;
  const top = reply[m[2]];
  if (top && top.name === undefined) top.display = own;
  if (Array.isArray(reply.path) && reply.path.length > 0) reply.path[0].display = own;
  return reply;
}

export const api = {
  get: async (path) => applyOwnName(path, await request('GET', path)),
  post: (path, body) => request('POST', path, body),
  put: (path, body) => request('PUT', path, body),
  del: (path, body) => request('DELETE', path, body),
};

export const enc = (piece) => encodeURIComponent(piece);

// Encodes a path piece that goes into a request, refusing the two that a
// path would read as a step rather than a name.
export function piece(text) {
  const value = String(text);
  if (value === '.' || value === '..' || value === '') throw new UserError(`“${value}” cannot be part of an address.`);
  return encodeURIComponent(value);
}

// ---- Views ----

export function makeView(kind, id) {
  if (kind === 'ns') {
    return { kind, id, base: `/v1/ns/${piece(id)}`, address: (o) => `#/f/${enc(id)}/${o}` };
  }
  if (kind === 'shared') {
    return { kind, id, base: `/v1/shared/${piece(id)}`, address: (o) => `#/s/${enc(id)}/${o}` };
  }
  return { kind: 'link', id, base: `/v1/links/${piece(id)}`, address: (o) => `#/o/${o}` };
}

export function contentUrl(view, object, { revision, download } = {}) {
  const query = new URLSearchParams();
  if (revision) query.set('revision', revision);
  if (download) query.set('download', '1');
  const q = query.toString();
  return `${view.base}/content/${object}${q ? `?${q}` : ''}`;
}

export function zipUrl(view, object) {
  return `${view.base}/zip/${object}`;
}

// Starts a download through a hidden link.
export function download(url) {
  const a = el('a', { href: url, download: '', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
}

// One download per file or folder, symlinks skipped, 400 ms apart.
export async function downloadMany(view, items) {
  let first = true;
  for (const item of items) {
    if (item.kind === 'symlink') continue;
    if (!first) await new Promise((resolve) => setTimeout(resolve, 400));
    first = false;
    download(item.kind === 'dir' ? zipUrl(view, item.id) : contentUrl(view, item.id, { download: true }));
  }
}

const fileUrl = (view, entry, opts = {}) => contentUrl(view, entry.object, { revision: entry.revision, ...opts });

function downloadEntry(view, entry) {
  if (entry.kind === 'dir') download(zipUrl(view, entry.object));
  else if (entry.kind === 'file') download(fileUrl(view, entry, { download: true }));
}

// ---- Menus ----

let openMenu = null;

export function closeMenu() {
  if (!openMenu) return;
  const { node, cleanup } = openMenu;
  openMenu = null;
  cleanup();
  node.remove();
}

// Scrolls the page makes itself (a focused row brought clear of what
// covers it, a listing kept in its place as it is drawn again, the room the
// uploads panel takes) are none of the user's: their events, which come a
// frame later, leave an open menu open, moved along with its button. Each is
// noted with where it left its scroller (the window or an element) once
// made; a scroll event that finds the scroller elsewhere is the user's.
const ownScrolls = new Map();
const scrollPosition = (scroller) => (scroller === window ? window.scrollY : scroller.scrollTop);

export function noteOwnScroll(scroller) {
  const mark = {};
  ownScrolls.set(scroller, { top: scrollPosition(scroller), mark });
  // A frame's scroll events come before its animation frame callbacks.
  requestAnimationFrame(() => {
    if (ownScrolls.get(scroller)?.mark === mark) ownScrolls.delete(scroller);
  });
}

// Scrolling anywhere closes the open menu, unless the page scrolled itself.
export function menuOnScroll(e) {
  if (!openMenu) return;
  const scroller = e.target === document ? window : e.target;
  const own = ownScrolls.get(scroller);
  if (own && Math.abs(own.top - scrollPosition(scroller)) < 1) openMenu.place();
  else closeMenu();
}

// What a redraw of the menu's owner needs to open it again in its place:
// the key it was opened with, the point it was opened at (null when at a
// button) and the index of the item with the focus (-1 when none has it).
export function openMenuState() {
  if (!openMenu) return null;
  return { key: openMenu.key, point: openMenu.point, focus: openMenu.buttons.indexOf(document.activeElement), title: openMenu.title };
}

// items: {label, action, className} or 'sep'. at: a button element or a
// mouse event. returnTo: the control that gets the focus back when the menu
// closes by Escape or by a choice (so a dialog the choice opens gives it
// back to that control too); the button it opened at by default.
// key: names what the menu is about, for openMenuState; focus: the index of
// the item that gets the focus, or -1 to leave the focus where it is;
// title: the whole name of what it is about, which the style sheet shows
// where a long press opens it (a finger gets no tooltip of a cut name).
export function showMenu(items, at, returnTo = at instanceof Element ? at : null, { key = null, focus = 0, title = null } = {}) {
  closeMenu();
  const list = [...items];
  while (list[0] === 'sep') list.shift();
  while (list.at(-1) === 'sep') list.pop();
  const cleaned = list.filter((item, i) => !(item === 'sep' && list[i - 1] === 'sep'));
  if (cleaned.length === 0) return;
  const node = el('div', { class: 'menu', role: 'menu' });
  // Read out already as the label of the button that opens the menu.
  if (title !== null) node.append(el('div', { class: 'menu-title', 'aria-hidden': 'true', text: title }));
  for (const item of cleaned) {
    if (item === 'sep') {
      node.append(el('div', { class: 'menu-sep', role: 'separator' }));
      continue;
    }
    node.append(el('button', {
      class: `menu-item${item.className ? ` ${item.className}` : ''}`,
      type: 'button',
      role: 'menuitem',
      text: item.label,
      onclick: () => {
        closeMenu();
        if (returnTo?.isConnected) returnTo.focus();
        return item.action();
      },
    }));
  }
  document.body.append(node);
  const place = () => {
    if (at instanceof Element && !at.isConnected) return;
    const rect = node.getBoundingClientRect();
    const width = window.innerWidth;
    const height = window.innerHeight;
    let left;
    let top;
    if (at instanceof Element) {
      const b = at.getBoundingClientRect();
      left = b.right - rect.width;
      top = b.bottom + 4;
      if (top + rect.height > height - 8) top = b.top - 4 - rect.height;
    } else {
      left = at.clientX;
      top = at.clientY;
      if (top + rect.height > height - 8) top -= rect.height;
    }
    left = Math.max(8, Math.min(left, width - 8 - rect.width));
    top = Math.max(8, top);
    node.style.left = `${left}px`;
    node.style.top = `${top}px`;
  };
  place();
  const buttons = [...node.querySelectorAll('.menu-item')];
  const onKey = (e) => {
    const at = buttons.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu();
      if (returnTo?.isConnected) returnTo.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  };
  const onPress = (e) => { if (!node.contains(e.target)) closeMenu(); };
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('mousedown', onPress, true);
  openMenu = {
    node,
    key,
    title,
    place,
    point: at instanceof Element ? null : { clientX: at.clientX, clientY: at.clientY },
    buttons,
    cleanup: () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onPress, true);
    },
  };
  if (focus >= 0) buttons[Math.min(focus, buttons.length - 1)]?.focus();
}

// ---- Formatting ----

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function fmtSize(bytes) {
  if (bytes === undefined || bytes === null) return '';
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n) => String(n).padStart(2, '0');

export function fmtDay(date, pattern = state.settings.date) {
  const y = date.getFullYear();
  const m = date.getMonth() + 1;
  const d = date.getDate();
  switch (pattern) {
    case 'dd.mm.yyyy': return `${two(d)}.${two(m)}.${y}`;
    case 'dd/mm/yyyy': return `${two(d)}/${two(m)}/${y}`;
    case 'mm/dd/yyyy': return `${two(m)}/${two(d)}/${y}`;
    case 'd mmm yyyy': return `${d} ${MONTHS[m - 1]} ${y}`;
    case 'mmm d, yyyy': return `${MONTHS[m - 1]} ${d}, ${y}`;
    default: return `${y}-${two(m)}-${two(d)}`;
  }
}

export function fmtClock(date, clock = state.settings.clock) {
  const h = date.getHours();
  const m = two(date.getMinutes());
  if (clock === '12h') return `${h % 12 === 0 ? 12 : h % 12}:${m} ${h < 12 ? 'AM' : 'PM'}`;
  return `${two(h)}:${m}`;
}

function secondsOf(time) {
  if (time === undefined || time === null) return null;
  if (typeof time === 'object') return time.sec ?? null;
  return time;
}

export function fmtTime(time) {
  const sec = secondsOf(time);
  if (sec === null) return '';
  const date = new Date(sec * 1000);
  if (Number.isNaN(date.getTime())) return String(sec);
  return `${fmtDay(date)} ${fmtClock(date)}`;
}

export function fmtDate(time) {
  const sec = secondsOf(time);
  if (sec === null) return '';
  const date = new Date(sec * 1000);
  if (Number.isNaN(date.getTime())) return String(sec);
  return fmtDay(date);
}

export function fmtMode(mode, kind) {
  if (mode === undefined || mode === null) return '';
  const type = kind === 'dir' ? 'd' : kind === 'symlink' ? 'l' : '-';
  const bit = (mask, letter) => (mode & mask ? letter : '-');
  const exec = (x, special, on, off) => {
    if (mode & special) return mode & x ? on : off;
    return mode & x ? 'x' : '-';
  };
  const perms = [
    bit(0o400, 'r'), bit(0o200, 'w'), exec(0o100, 0o4000, 's', 'S'),
    bit(0o40, 'r'), bit(0o20, 'w'), exec(0o10, 0o2000, 's', 'S'),
    bit(0o4, 'r'), bit(0o2, 'w'), exec(0o1, 0o1000, 't', 'T'),
  ].join('');
  return `${type}${perms}  ${(mode & 0o7777).toString(8).padStart(4, '0')}`;
}

export function fmtPath(path) {
  if (Array.isArray(path)) return path.map((step) => step.display ?? step.name ?? '').join(' / ');
  return String(path ?? '');
}

export const plural = (count, noun) => `${count} ${noun}${count === 1 ? '' : 's'}`;

export function who(user, device) {
  if (user && device) return `${user} on ${device}`;
  return user || device || '—';
}

// ---- Names ----

// Display names in the order people read them: numbers by their value,
// letters whatever their case and accents.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function nameProblem(name) {
  if (name === '') return 'A name cannot be empty.';
  if (name.includes('/')) return 'A name cannot hold “/”.';
  if (name.includes('\0')) return 'A name cannot hold a NUL character.';
  if (name === '.' || name === '..') return `“${name}” cannot be a name.`;
  if (new TextEncoder().encode(name).length > 1024) return 'That name is longer than 1024 bytes.';
  return null;
}

// The wire form of a name: standard padded base64 of the UTF-8 of its NFC.
export function nameWire(text) {
  const name = String(text).normalize('NFC');
  const problem = nameProblem(name);
  if (problem) throw new UserError(problem);
  let binary = '';
  for (const byte of new TextEncoder().encode(name)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// ---- Toasts ----

function topDialog() {
  const open = [...document.querySelectorAll('dialog.dlg[open]')];
  return open.at(-1) ?? null;
}

// The live region of host (a dialog or the page) that its toasts go into.
// The page's stands from the start, and a dialog's from its opening: a
// screen reader announces what arrives in a region it already knows, not a
// region that arrives with its text.
export function toastRegion(host) {
  let region = host.querySelector(':scope > .toasts');
  if (!region) {
    // Toasts carried in from below were announced there already: they stand
    // at the head of the stack, where nothing is announced.
    region = el('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' },
      el('div', { class: 'toasts-carried', 'aria-live': 'off' }));
    host.append(region);
  }
  return region;
}

// The toasts stand in one stack over everything: a dialog opened takes the
// toasts of what it covers into its own stack (the page's would be drawn
// under its backdrop, where the dialog's own toasts would be drawn over
// them), and gives them back as it closes.
export function carryToasts(from, to) {
  const carried = toastRegion(to).firstChild;
  for (const node of from?.querySelectorAll(':scope > .toasts .toast') ?? []) carried.append(node);
}

// Where the focus goes when a toast of the page goes while it holds it: the
// start-up sets it (the listing, or the page's first control).
let afterToast = () => {};

export function setAfterToast(focus) {
  afterToast = focus;
}

export function toast(text, { error = false, action, actionLabel } = {}) {
  const host = topDialog() ?? document.body;
  const region = toastRegion(host);
  const node = el('div', { class: `toast${error ? ' error' : ''}` });
  let timer = null;
  const remove = () => {
    clearTimeout(timer);
    if (!node.isConnected) return;
    const held = node.contains(document.activeElement);
    // A toast carried into a dialog gives the focus to that dialog.
    const at = node.closest('dialog') ?? document.body;
    node.remove();
    if (!held) return;
    if (at === document.body) afterToast();
    else if (at.isConnected) firstControl(at)?.focus();
  };
  append(node, [el('span', { class: 'toast-text', text })]);
  if (action) {
    append(node, [el('button', { class: 'btn small', type: 'button', text: actionLabel, onclick: () => { remove(); return action(); } })]);
  }
  const dismiss = el('button', { class: 'icon-btn', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss', onclick: remove });
  dismiss.append(icon('close'));
  node.append(dismiss);
  region.append(node);
  // A toast being read stays: its time counts from when the focus and the
  // pointer have left it.
  const time = error ? 15000 : action ? 10000 : 4500;
  let focused = false;
  let pointed = false;
  const count = () => {
    clearTimeout(timer);
    timer = focused || pointed ? null : setTimeout(remove, time);
  };
  node.addEventListener('focusin', () => { focused = true; count(); });
  node.addEventListener('focusout', (e) => {
    if (node.contains(e.relatedTarget)) return;
    focused = false;
    count();
  });
  node.addEventListener('pointerenter', () => { pointed = true; count(); });
  node.addEventListener('pointerleave', () => { pointed = false; count(); });
  count();
  return node;
}

// ---- Dialogs ----

// A modal dialog; buttons: [{label, className, action}] where action
// returns false to keep the dialog open, or [{label, value}], which closes
// with that value whatever it is. Resolves with what closed it.
let dialogCount = 0;

export function dialog({ title, body, buttons = [], wide = false, onClose }) {
  dialogCount += 1;
  const titleId = `dlg-title-${dialogCount}`;
  const node = el('dialog', { class: `dlg${wide ? ' wide' : ''}`, 'aria-labelledby': titleId });
  // The control that opened the dialog gets the focus back when it closes.
  // A dialog opened from one that is closing takes over that one's opener.
  let opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body
    ? document.activeElement : null;
  const closing = opener?.closest('dialog.dlg:not([open])');
  if (closing) opener = closing.tolvoOpener ?? null;
  node.tolvoOpener = opener;
  const inner = el('div', { class: 'dlg-inner' });
  const close = el('button', { class: 'icon-btn', type: 'button', title: 'Close', 'aria-label': 'Close' });
  close.append(icon('close'));
  inner.append(el('div', { class: 'dlg-head' }, el('h2', { id: titleId, text: title }), close));
  const bodyNode = el('div', { class: 'dlg-body' });
  append(bodyNode, [body]);
  inner.append(bodyNode);
  let foot = null;
  if (buttons.length) {
    foot = el('div', { class: 'dlg-foot' });
    inner.append(foot);
  }
  node.append(inner);
  document.body.append(node);
  let result;
  const done = new Promise((resolve) => {
    node.addEventListener('close', () => {
      carryToasts(node, topDialog() ?? document.body);
      node.remove();
      if (opener?.isConnected && !topDialog()) opener.focus();
      onClose?.(result);
      resolve(result);
    });
  });
  const finish = (value) => {
    result = value;
    if (node.open) node.close();
  };
  close.addEventListener('click', () => finish(undefined));
  // A click that starts and ends on the backdrop closes; a drag out of a
  // field does not.
  let downOnBackdrop = false;
  node.addEventListener('mousedown', (e) => { downOnBackdrop = e.target === node; });
  node.addEventListener('click', (e) => {
    if (downOnBackdrop && e.target === node) finish(undefined);
    downOnBackdrop = false;
  });
  const buttonNodes = buttons.map((b) => el('button', {
    class: `btn${b.className ? ` ${b.className}` : ''}`,
    type: b.submit ? 'submit' : 'button',
    form: b.form,
    text: b.label,
  }));
  buttons.forEach((b, i) => {
    if (b.submit) return;
    buttonNodes[i].addEventListener('click', guard(async () => {
      // Only an action keeps the dialog open: a plain value, false
      // included (a confirmation's Cancel), always closes it.
      if (!b.action) {
        finish(b.value);
        return;
      }
      const value = await b.action();
      if (value !== false) finish(value);
    }));
  });
  if (foot) append(foot, buttonNodes);
  const below = topDialog() ?? document.body;
  node.showModal();
  carryToasts(below, node);
  return { node, body: bodyNode, buttons: buttonNodes, finish, done };
}

// True only when the OK button was pressed.
export async function confirmDialog(title, text, { ok = 'OK', danger = false } = {}) {
  const d = dialog({
    title,
    body: el('p', { text }),
    buttons: [
      { label: 'Cancel', value: false },
      { label: ok, className: danger ? 'danger-solid' : 'primary', value: true },
    ],
  });
  d.buttons[1].focus();
  return (await d.done) === true;
}

// Resolves with the NFC name the user gave, or null. act(name), when given,
// is the request the name is for: the dialog stays open until it is done,
// and a refusal of the server stays in it as its error, with the name typed.
export async function nameDialog(title, initial = '', ok = 'OK', act = null) {
  const formId = `name-form-${Math.random().toString(36).slice(2)}`;
  const input = el('input', { type: 'text', name: 'name', spellcheck: 'false', autocomplete: 'off', value: initial, 'aria-label': 'Name' });
  input.value = initial;
  const error = el('div', { class: 'form-error', hidden: true });
  const form = el('form', { id: formId, class: 'stack' }, el('label', { class: 'field' }, el('span', { text: 'Name' }), input), error);
  const d = dialog({
    title,
    body: form,
    buttons: [{ label: 'Cancel', value: null }, { label: ok, className: 'primary', submit: true, form: formId }],
  });
  const fail = (text) => {
    error.textContent = text;
    error.hidden = false;
  };
  let busy = false;
  form.addEventListener('submit', guard(async (e) => {
    e.preventDefault();
    if (busy) return;
    const name = input.value.normalize('NFC');
    const problem = nameProblem(name);
    if (problem) {
      fail(problem);
      return;
    }
    if (act) {
      busy = true;
      try {
        await act(name);
      } catch (failure) {
        if (!(failure instanceof ApiError) || failure.status === 401) throw failure;
        fail(failure.message);
        input.focus();
        return;
      } finally {
        busy = false;
      }
    }
    d.finish(name);
  }));
  input.focus();
  const dot = initial.lastIndexOf('.');
  input.setSelectionRange(0, dot > 0 ? dot : initial.length);
  return (await d.done) ?? null;
}

// ---- Theme ----

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

export function applyTheme() {
  const theme = state.settings.theme;
  if (theme === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', theme);
  for (const button of document.querySelectorAll('.theme-btn')) drawThemeButton(button);
}

export function saveSettings(changes) {
  state.settings = { ...state.settings, ...changes };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(state.settings));
  } catch {
    // Storage may be off; the settings still hold for this page.
  }
  applyTheme();
}

function shownTheme() {
  const theme = state.settings.theme;
  if (theme !== 'system') return theme;
  return darkQuery.matches ? 'dark' : 'light';
}

function drawThemeButton(button) {
  const next = shownTheme() === 'dark' ? 'light' : 'dark';
  const label = `Switch to the ${next} theme`;
  button.title = label;
  button.setAttribute('aria-label', label);
  clear(button).append(icon(next === 'dark' ? 'moon' : 'sun'));
}

export function themeButton(extra = '') {
  const button = el('button', { class: `icon-btn theme-btn${extra ? ` ${extra}` : ''}`, type: 'button' });
  button.addEventListener('click', () => {
    const next = shownTheme() === 'dark' ? 'light' : 'dark';
    const device = darkQuery.matches ? 'dark' : 'light';
    saveSettings({ theme: next === device ? 'system' : next });
  });
  drawThemeButton(button);
  return button;
}

// ---- Sign-in ----

const app = () => document.getElementById('app');
let signinMessage = null;
let ticketMessage = null;
// The signed-in page's frame (buildShell), none while signed out.
let shell = null;

function setShell(next) {
  shell = next;
}

// What a sign-in goes on with (start: the shell and the route) and what
// signing out also drops (forget: the uploads); the start-up sets both.
const signInSteps = { start: async () => {}, forget: () => {} };

export function setSignInSteps(steps) {
  Object.assign(signInSteps, steps);
}

function setTitle(title) {
  document.title = title ? `${title} — Tolvo` : 'Tolvo';
}

function brand(tag, attrs = {}) {
  return el(tag, { class: 'brand', ...attrs }, el('img', { src: '/web/icon.svg', alt: '' }), el('span', { text: 'Tolvo' }));
}

export function showSignIn(message) {
  state.me = null;
  state.current = null;
  shell = null;
  closeMenu();
  setTitle(null);
  const field = el('input', {
    type: 'password', name: 'token', required: true, spellcheck: 'false', autocapitalize: 'off',
    autocomplete: 'current-password', id: 'signin-token',
  });
  const error = el('div', { class: 'form-error', role: 'alert', hidden: !message, text: message ?? '' });
  const button = el('button', { class: 'btn primary big wide', type: 'submit', text: 'Sign in' });
  const form = el('form', { class: 'signin-form' },
    el('label', { for: 'signin-token', text: 'Token' }), field, error, button);
  form.addEventListener('submit', guard(async (e) => {
    e.preventDefault();
    button.disabled = true;
    try {
      const problem = await signIn({ token: field.value.trim() }, {
        401: 'That token is not one this server knows.',
      });
      if (problem) {
        error.textContent = problem;
        error.hidden = false;
        return;
      }
      field.value = '';
      await signInSteps.start();
    } finally {
      button.disabled = false;
    }
  }));
  const card = el('div', { class: 'signin-card' },
    brand('div'),
    el('h1', { text: 'Sign in' }),
    form,
    el('p', { class: 'hint' }, 'Opened from Tolvo on a computer that syncs (its Open in browser, or ',
      el('code', { text: 'tolvo web' }), ' in a synced folder), this page signs in by itself.'),
    el('p', { class: 'hint' }, 'Or sign in with a token: ',
      el('code', { text: 'tolvo-server token add <user> --label browser' }), ' on the server makes one.'));
  clear(app()).append(el('div', { class: 'signin' }, card), themeButton('signin-theme'));
  signinMessage = message ?? null;
  field.focus();
}

// POST /v1/session: {ok: true}, {status, text} of a refusal, or {network}
// with the error's text when the server could not be reached.
async function postSession(body) {
  let reply;
  try {
    reply = await fetch('/v1/session', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', [WEB_HEADER]: '1' },
      body: JSON.stringify(body),
    });
  } catch (error) {
    return { network: `The server could not be reached (${error?.message ?? error}).` };
  }
  if (reply.ok) return { ok: true };
  return { status: reply.status, text: (await reply.text().catch(() => '')).trim() };
}

// Signs in; resolves with the text to show, or null on success.
async function signIn(body, texts = {}) {
  const r = await postSession(body);
  if (r.ok) return null;
  if (r.network) return r.network;
  if (texts[r.status]) return texts[r.status];
  return r.text || `The server answered ${r.status}.`;
}

export function signedOut() {
  if (document.querySelector('.signin') && !state.me) return;
  for (const d of document.querySelectorAll('dialog.dlg')) d.remove();
  showSignIn('You are signed out: sign in again to go on.');
}

async function signOut() {
  if (state.uploads.length > 0) {
    const ok = await confirmDialog('Sign out',
      'Uploads are still running. Signing out stops them; what has not finished is not kept.',
      { ok: 'Sign out', danger: true });
    if (!ok) return;
    for (const upload of state.uploads.splice(0)) upload.cancel?.();
  }
  try {
    await fetch('/v1/session', { method: 'DELETE', credentials: 'same-origin', headers: { [WEB_HEADER]: '1' } });
  } catch {
    // Signing out of this page goes on whatever the server said.
  }
  history.replaceState(null, '', location.pathname + location.search);
  signInSteps.forget();
  showSignIn();
}

const TICKET = /^#\/signin\/([A-Za-z0-9_-]+)(\/.*)?$/;

// What the last ticket sign-in said, if anything; taking it forgets it.
function takeTicketMessage() {
  const message = ticketMessage;
  ticketMessage = null;
  return message;
}

// Signs in with the ticket in the fragment, if there is one. The ticket
// leaves the address (and the history) before anything else happens.
async function ticketSignIn() {
  const m = TICKET.exec(location.hash);
  if (!m) return;
  const [, ticket, route] = m;
  history.replaceState(null, '', location.pathname + location.search + (route !== undefined ? `#${route}` : ''));
  state.ticketRunning = true;
  try {
    const r = await postSession({ ticket });
    if (r.ok) ticketMessage = null;
    else if (r.network) ticketMessage = r.network;
    else ticketMessage = r.text ? `${r.text[0].toUpperCase()}${r.text.slice(1)}.` : `The server answered ${r.status}.`;
  } finally {
    state.ticketRunning = false;
  }
}

// ---- Shell ----

// pages: the page of each kind of route; addFolder: the sidebar's button.
function buildShell({ pages, addFolder }) {
  const main = el('main', { class: 'main', id: 'main' });
  const sidebar = el('nav', { class: 'sidebar', id: 'folders-nav', 'aria-label': 'Folders' });
  const layout = el('div', { class: 'layout' }, sidebar, main);
  const menuButton = el('button', {
    class: 'icon-btn menu-btn', type: 'button', title: 'Folders', 'aria-label': 'Folders', 'aria-controls': 'folders-nav',
  });
  menuButton.append(icon('menu'));
  const drawer = makeDrawer(layout, sidebar, menuButton);
  menuButton.addEventListener('click', drawer.toggle);
  const settingsLink = el('a', { class: 'btn subtle settings-btn', href: '#/settings', 'aria-label': 'Settings' },
    icon('settings'), el('span', { class: 'btn-text', text: 'Settings' }));
  const signOutButton = el('button', { class: 'btn subtle', type: 'button', onclick: signOut },
    icon('sign-out'), el('span', { class: 'btn-text', text: 'Sign out' }));
  const top = el('header', { class: 'topbar' },
    menuButton,
    brand('a', { href: '#/' }),
    el('div', { class: 'spacer' }),
    el('span', { class: 'who', title: 'Signed in as this user', text: state.me.user }),
    settingsLink, signOutButton, themeButton());
  clear(app()).append(top, layout);
  setShell({ main, sidebar, layout, pages, addFolder, drawer });
}

// Where a keyboard user goes on once the page they were on is drawn anew
// (after signing in, say): the first control of the page shown, or its
// heading; left alone when something has the focus.
export function focusPage() {
  if (!shell || !focusLost()) return;
  const target = firstControl(shell.main) ?? shell.main.querySelector('h1, h2');
  if (!target) return;
  if (!target.matches(CONTROLS)) target.tabIndex = -1;
  target.focus({ preventScroll: true });
}

// The width up to which, and the height under which, the style sheet makes
// the sidebar a drawer over the main area.
const drawerQuery = window.matchMedia('(max-width: 820px), (max-height: 499.98px)');
drawerQuery.addEventListener('change', () => shell?.drawer.fit());

// The sidebar as a drawer: open, it closes on Escape and on a tap outside it
// and gives the focus back to its button; closed, nothing in it takes the
// focus or is read out, since it is off screen.
function makeDrawer(layout, sidebar, button) {
  const scrim = el('div', { class: 'nav-scrim' });
  layout.append(scrim);
  let open = false;
  const draw = () => {
    layout.classList.toggle('nav-open', open);
    button.setAttribute('aria-expanded', String(open));
    sidebar.inert = drawerQuery.matches && !open;
  };
  const onKey = (e) => {
    // A menu or a dialog takes its own Escape first.
    if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('dialog[open]')) return;
    e.preventDefault();
    close(true);
  };
  // A press outside closes it and gives the focus to its button, which a
  // press on a bare spot would then take away again: that press's own
  // mousedown is kept from moving the focus. A press on a control focuses
  // that control, as it would anyway.
  const keepFocus = (e) => {
    if (!e.target.closest?.(CONTROLS)) e.preventDefault();
  };
  const onPress = (e) => {
    if (sidebar.contains(e.target) || button.contains(e.target) || e.target === scrim) return;
    close(true);
    document.addEventListener('mousedown', keepFocus, { capture: true, once: true });
    // A press that ends as a scroll brings no mousedown: the next one is
    // not kept.
    document.addEventListener('pointerdown', () => document.removeEventListener('mousedown', keepFocus, true),
      { capture: true, once: true });
  };
  // focusButton: the focus goes back to the button; it does too when it was
  // in the drawer, which a navigation is about to redraw.
  function close(focusButton) {
    if (!open) return;
    const inside = sidebar.contains(document.activeElement);
    open = false;
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('pointerdown', onPress, true);
    draw();
    if ((focusButton || inside) && button.isConnected) button.focus();
  }
  function show() {
    if (open) return;
    open = true;
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress, true);
    draw();
  }
  scrim.addEventListener('click', () => close(true));
  draw();
  return {
    toggle: () => (open ? close(false) : show()),
    close: () => close(false),
    // A page grown wider than a drawer's has no drawer to keep open.
    fit: () => (drawerQuery.matches ? draw() : close(false)),
  };
}

function navLink(href, label, iconNode, { sub = false, active = false, title } = {}) {
  return el('a', { class: `nav-link${sub ? ' sub' : ''}${active ? ' active' : ''}`, href, title, 'aria-current': active ? 'page' : undefined },
    iconNode, el('span', { class: 'nav-label', text: label }));
}

function folderOf(ns) {
  return state.me?.folders?.find((f) => f.folder === ns) ?? null;
}

function buildSidebar(page) {
  const { addFolder } = shell;
  const nav = clear(shell.sidebar);
  const add = el('button', { class: 'nav-add', type: 'button', title: 'Add a folder', 'aria-label': 'Add a folder' });
  add.append(icon('plus'));
  add.addEventListener('click', guard(() => addFolder()));
  nav.append(el('div', { class: 'nav-title-row' }, el('span', { text: 'Folders' }), add));
  const folders = state.me.folders ?? [];
  if (folders.length === 0) nav.append(el('div', { class: 'nav-empty', text: 'No folder is yours yet' }));
  for (const f of folders) {
    const label = f.name ?? f.folder;
    const link = navLink(`#/f/${enc(f.folder)}/root`, label, icon('folder', 't-folder'), {
      active: page.kind === 'files' && page.ns === f.folder,
      title: f.name && f.name !== f.folder ? `Your name for the folder ${f.folder}` : undefined,
    });
    // Beside the folder's link, not in it, so that the link's name is the
    // folder's alone; a pointer's shortcut to the folder's settings, which
    // the keys reach as Folder settings under the open folder, so no second
    // stop of the Tab key per folder.
    const badge = el('a', {
      class: `badge badge-link ${f.access}`,
      href: `#/folder/${enc(f.folder)}`,
      tabindex: '-1',
      title: `${LEVEL_TEXT[f.access]}: this folder's settings`,
      text: LEVEL_TEXT[f.access],
    });
    nav.append(el('div', { class: 'nav-row' }, link, badge));
    if (f.folder === state.openFolder) {
      const ns = enc(f.folder);
      nav.append(navLink(`#/deleted/${ns}`, 'Recently deleted', icon('trash'), { sub: true, active: page.kind === 'deleted' }));
      nav.append(navLink(`#/members/${ns}`, 'Members', icon('people'), { sub: true, active: page.kind === 'members' }));
      if (f.access === 'manage') {
        nav.append(navLink(`#/shares/${ns}`, 'Shares and links', icon('link'), { sub: true, active: page.kind === 'shares' }));
      }
      nav.append(navLink(`#/folder/${ns}`, 'Folder settings', icon('settings'), { sub: true, active: page.kind === 'folder' }));
    }
  }
  nav.append(el('div', { class: 'nav-title', text: 'Shared' }));
  nav.append(navLink('#/shared', 'Shared with me', icon('shared'), { active: page.kind === 'shared' || page.kind === 'share' }));
}

// ---- Routes ----

const OBJECT = /^([0-9a-f]{32}|root)$/;

function decodePiece(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function parseRoute(hash) {
  const pieces = hash.replace(/^#\/?/, '').split('/').map(decodePiece);
  const [first, second, third] = pieces;
  const object = third !== undefined && OBJECT.test(third) ? third : 'root';
  switch (first) {
    case 'f': return second ? { kind: 'files', ns: second, object } : { kind: 'home' };
    case 's': return second ? { kind: 'share', share: second, object } : { kind: 'shared' };
    case 'deleted': return second ? { kind: 'deleted', ns: second } : { kind: 'home' };
    case 'members': return second ? { kind: 'members', ns: second } : { kind: 'home' };
    case 'shares': return second ? { kind: 'shares', ns: second } : { kind: 'home' };
    case 'folder': return second ? { kind: 'folder', ns: second } : { kind: 'home' };
    case 'shared': return { kind: 'shared' };
    case 'settings': return { kind: 'settings' };
    default: return { kind: 'home' };
  }
}

// Draws into the main area only while the navigation that started it is
// still the latest.
function painter(gen) {
  return (title, ...nodes) => {
    if (gen !== state.gen || !shell) return false;
    setTitle(title);
    clear(shell.main).append(...nodes.flat());
    return true;
  };
}

// The navigation (its gen) that began while a control of the page had the
// focus: the page it draws takes that control away (the link followed, the
// sidebar drawn anew), so that page gives the focus one of its own.
let focusedNavigation = null;

export function beginNavigation(gen, held) {
  focusedNavigation = held ? gen : null;
}

// Whether the page on screen was drawn by a navigation that took the focus.
export const navigationTookFocus = () => focusedNavigation === state.gen;

// Draws the page of the address: one of the shell's pages, each of which
// takes the parsed route and a paint function and resolves once drawn.
export async function route() {
  if (!shell || state.ticketRunning) return;
  const held = !focusLost();
  closeMenu();
  const page = parseRoute(location.hash);
  if (page.kind === 'home') {
    const first = state.me.folders?.[0];
    history.replaceState(null, '', first ? `#/f/${enc(first.folder)}/root` : '#/shared');
    return route();
  }
  if (page.ns !== undefined && !folderOf(page.ns)) {
    // An address made before the folder was renamed reaches it by its
    // former name; the address takes the current one.
    try {
      const info = await api.get(`/v1/ns/${piece(page.ns)}/info`);
      const now = parseRoute(location.hash);
      if (info?.folder && info.folder !== page.ns && folderOf(info.folder) && now.ns === page.ns) {
        const pieces = location.hash.split('/');
        pieces[2] = enc(info.folder);
        history.replaceState(null, '', pieces.join('/'));
        return route();
      }
    } catch {
      // The page itself says what the server says of it.
    }
  }
  if (page.ns !== undefined) state.openFolder = page.ns;
  else if (state.openFolder === null || !folderOf(state.openFolder)) state.openFolder = state.me.folders?.[0]?.folder ?? null;
  shell.drawer.close();
  buildSidebar(page);
  state.gen += 1;
  const gen = state.gen;
  beginNavigation(gen, held);
  if (page.kind !== 'files' && page.kind !== 'share') state.current = null;
  const paint = painter(gen);
  const spinner = setTimeout(() => {
    if (gen === state.gen && shell) paint(null, el('div', { class: 'loading' }, el('div', { class: 'spinner' }), el('span', { text: 'Loading…' })));
  }, 250);
  try {
    const render = shell.pages[page.kind];
    if (render) await render(page, paint, gen);
    else paint(null, el('div', { class: 'empty', text: 'This page is not available here.' }));
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return;
    if (error instanceof Cancelled) return;
    paint('Error', errorBox(error, () => route()));
  } finally {
    clearTimeout(spinner);
  }
}

export function refresh() {
  return route();
}

let refreshTimer = null;
// A change made in view asks for a refresh 400 ms later, pushed back by
// later changes, and only when the folder on screen belongs to that view.
export function refreshSoon(view) {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(guard(() => {
    const cur = state.current?.view;
    if (cur && view && cur.kind === view.kind && cur.id === view.id) return refreshInPlace();
    return undefined;
  }), 400);
}

// A refresh the user did not ask for (an upload finishing, a change made
// from the page) draws the folder on screen again where it stands: the
// sidebar, the drawer, an open menu and the focus are left to the page,
// and no spinner stands in for the listing meanwhile.
async function refreshInPlace() {
  const page = parseRoute(location.hash);
  if (!shell || state.ticketRunning) return;
  if (page.kind !== 'files' && page.kind !== 'share') {
    await route();
    return;
  }
  state.gen += 1;
  const paint = painter(state.gen);
  try {
    await shell.pages[page.kind](page, paint, state.gen);
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return;
    if (error instanceof Cancelled) return;
    closeMenu();
    paint('Error', errorBox(error, () => route()));
  }
}

export function errorBox(error, retry) {
  const status = error instanceof ApiError ? error.status : null;
  const heading = status === 404 ? 'Not found' : status === 403 ? 'Not allowed' : 'Something went wrong';
  return el('div', { class: 'error-box', role: 'alert' },
    el('h2', { text: heading }),
    el('p', { text: error?.message ?? String(error) }),
    el('button', { class: 'btn', type: 'button', text: 'Try again', onclick: retry }));
}

// ---- Sharing ----

// The end of a picked local day, in Unix seconds; null without a day.
export function endOfDay(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value ?? '');
  if (!m) return null;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59).getTime() / 1000);
}

function todayValue() {
  const now = new Date();
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

export function madeLine(share) {
  let text = share.by ? `by ${share.by}, ` : '';
  text += fmtDate(share.created);
  if (share.expires !== undefined && share.expires !== null) text += ` · until ${fmtDate(share.expires)}`;
  return text;
}

// The server's public address for a link when it has one, else this page's.
// Shown and copied only: never followed.
export function linkAddress(share) {
  return share.url ?? `${location.origin}/s/${share.link}`;
}

async function copyLink(address, field) {
  try {
    await navigator.clipboard.writeText(address);
    toast('Link copied.');
  } catch {
    if (field) {
      field.hidden = false;
      field.focus();
      field.select();
    }
    toast('Copy the selected link with your keyboard.');
  }
}

function linkField(address, extra = {}) {
  const field = el('input', { type: 'text', class: 'link-input', readonly: true, 'aria-label': 'Link', value: address, ...extra });
  field.value = address;
  field.addEventListener('focus', () => field.select());
  return field;
}

function levelBadge(level) {
  return el('span', { class: `badge ${level}`, text: LEVEL_TEXT[level] ?? level });
}

function select(options, value, attrs = {}) {
  const node = el('select', attrs);
  for (const [v, label] of options) node.append(el('option', { value: v, text: label }));
  if (value !== undefined) node.value = value;
  return node;
}

async function loadUsers() {
  const reply = await api.get('/v1/users');
  state.users = reply?.users ?? [];
  return state.users;
}

const folderBase = (ns) => `/v1/ns/${piece(ns)}`;

async function stopShare(base, share, after) {
  const ok = share.user !== undefined
    ? await confirmDialog('Stop sharing', `Stop sharing with ${share.user}?`, { ok: 'Stop sharing', danger: true })
    : await confirmDialog('Delete the link', 'Delete this link? Anyone who has it can no longer open it.', { ok: 'Delete', danger: true });
  if (!ok) return;
  await api.del(`${base}/shares/${piece(share.id)}`);
  await after();
}

async function shareDialog(ctx, item) {
  const ns = ctx.view.id;
  const base = folderBase(ns);
  const title = item.name === undefined ? `Share the folder ${item.display}` : `Share “${item.display}”`;
  const d = dialog({ title, body: el('div', { class: 'loading' }, el('div', { class: 'spinner' }), el('span', { text: 'Loading…' })), wide: true });
  const load = async (copyId) => {
    let shares;
    let users;
    try {
      [shares, users] = await Promise.all([
        api.get(`${base}/shares?object=${enc(item.object)}`),
        loadUsers(),
      ]);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;
      clear(d.body).append(errorBox(error, () => load()));
      return;
    }
    const all = shares?.shares ?? [];
    const people = all.filter((s) => s.user !== undefined);
    const links = all.filter((s) => s.user === undefined && s.link !== undefined);
    const after = () => load();

    const peoplePanel = el('div', { class: 'panel' },
      el('h3', { text: 'People' }),
      el('p', { class: 'hint', text: 'Users of this server who may open it while signed in. Someone given the whole folder is in Members instead.' }));
    if (people.length === 0) peoplePanel.append(el('p', { class: 'muted', text: 'Shared with no one.' }));
    for (const s of people) {
      peoplePanel.append(el('div', { class: 'share-row' },
        icon('people'),
        el('div', { class: 'who-line' }, el('b', { text: s.user }), ' ', levelBadge(s.access),
          el('div', { class: 'share-meta', text: madeLine(s) })),
        button('Remove', { className: 'small', onclick: () => stopShare(base, s, after) })));
    }
    const taken = new Set(people.map((s) => s.user));
    const candidates = users.filter((u) => u !== state.me?.user && !taken.has(u));
    const who = candidates.length
      ? select(candidates.map((u) => [u, u]), candidates[0], { 'aria-label': 'User' })
      : select([['', 'No one else to share with']], '', { 'aria-label': 'User', disabled: true });
    const level = select([['read', 'Can view'], ['write', 'Can edit']], 'read', { 'aria-label': 'Access' });
    const until = el('input', { type: 'date', min: todayValue(), 'aria-label': 'Until (optional)' });
    const share = button('Share', { className: 'primary', disabled: candidates.length === 0 });
    share.addEventListener('click', guard(async () => {
      share.disabled = true;
      try {
        const body = { object: item.object, user: who.value, access: level.value };
        const expires = endOfDay(until.value);
        if (expires !== null) body.expires = expires;
        await api.post(`${base}/shares`, body);
        toast(`Shared with ${body.user}.`);
        await load();
      } finally {
        share.disabled = false;
      }
    }));
    peoplePanel.append(el('div', { class: 'form-row' }, who, level, el('span', { text: 'until' }), until, share));

    const linkPanel = el('div', { class: 'panel' },
      el('h3', { text: 'Public links' }),
      el('p', { class: 'hint', text: 'Anyone with a link can view and download it, without signing in.' }));
    if (links.length === 0) linkPanel.append(el('p', { class: 'muted', text: 'No link yet.' }));
    const fields = new Map();
    for (const s of links) {
      const address = linkAddress(s);
      const field = linkField(address);
      fields.set(s.id, [address, field]);
      linkPanel.append(el('div', { class: 'share-row' },
        icon('globe'), field,
        button('Copy', { className: 'small', onclick: () => copyLink(address, field) }),
        el('span', { class: 'share-meta', text: madeLine(s) }),
        button('Delete', { className: 'small', onclick: () => stopShare(base, s, after) })));
    }
    const linkUntil = el('input', { type: 'date', min: todayValue(), 'aria-label': 'Until (optional)' });
    const make = button('Make a link', { iconName: 'globe' });
    make.addEventListener('click', guard(async () => {
      make.disabled = true;
      try {
        const body = { object: item.object };
        const expires = endOfDay(linkUntil.value);
        if (expires !== null) body.expires = expires;
        const made = await api.post(`${base}/shares`, body);
        await load(made?.id);
      } finally {
        make.disabled = false;
      }
    }));
    linkPanel.append(el('div', { class: 'form-row' }, el('span', { text: 'until' }), linkUntil, make));
    clear(d.body).append(peoplePanel, linkPanel);
    if (copyId && fields.has(copyId)) {
      const [address, field] = fields.get(copyId);
      await copyLink(address, field);
    }
  };
  await load();
  return d;
}

// ---- Changes ----

async function newFolder(ctx) {
  let made = null;
  const name = await nameDialog('New folder', '', 'Create', async (chosen) => {
    made = await api.post(`${ctx.view.base}/mkdir`, { parent: ctx.listing.dir.object, name: nameWire(chosen) });
  });
  if (name === null) return;
  // The user goes on from the folder made, most likely into it.
  if (made?.object) focusAfter(ctx, { objects: new Set([made.object]), act: 'name' });
  toast(`Made the folder “${name}”.`);
  ctx.refresh();
}

async function renameEntry(ctx, entry) {
  const parent = ctx.listing.dir.object;
  let renamed = false;
  await nameDialog(`Rename “${entry.display}”`, entry.display, 'Rename', async (name) => {
    if (name === entry.display.normalize('NFC')) return;
    // The entry is named by its wire name from the listing: a display name
    // with invalid bytes shown as \xNN would name another entry.
    await api.post(`${ctx.view.base}/move`, {
      object: entry.object,
      from: { parent, name: entry.name },
      to: { parent, name: nameWire(name) },
    });
    renamed = true;
  });
  if (!renamed) return;
  // The row goes where its new name sorts: the focus follows it there,
  // rather than staying with the row that now stands in its old place.
  focusAfter(ctx, { objects: new Set([entry.object]), act: 'menu' });
  ctx.refresh();
}

// The row a key moves the focus to in a list of count rows, from row index,
// when page rows fit in view; null for a key that moves nothing.
export function keyTarget(e, index, count, page) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || count === 0) return null;
  const to = {
    ArrowDown: index + 1, ArrowUp: index - 1, PageDown: index + page, PageUp: index - page, Home: 0, End: count - 1,
  }[e.key];
  return to === undefined ? null : Math.max(0, Math.min(count - 1, to));
}

// Where the focus goes when the listing a change was made from is drawn
// again: the place of what was deleted, or the rows an undo brought back,
// a new folder made or a rename moved. Taken once, by the next drawing of
// that folder.
let focusAfterChange = null;

function focusAfter(ctx, place) {
  focusAfterChange = { kind: ctx.view.kind, id: ctx.view.id, folder: ctx.listing.dir.object, ...place };
}

export function takeFocusAfterChange(view, folder) {
  const place = focusAfterChange;
  focusAfterChange = null;
  return place && place.kind === view.kind && place.id === view.id && place.folder === folder ? place : null;
}

// The picker draws the folders in view and this many more above and below,
// as the listing does, so that a folder of thousands opens at once.
const PICKER_MARGIN = 20;

// The folder picker: resolves with {object, display} or null.
async function pickFolder(ctx, moving) {
  const movingIds = new Set(moving.map((e) => e.object));
  const crumbs = el('div', { class: 'crumbs' });
  const list = el('div', { class: 'picker-list' });
  const problem = el('div');
  let shown = null;
  const d = dialog({
    title: 'Move to',
    body: el('div', { class: 'picker' }, crumbs, list, problem),
    buttons: [
      { label: 'Cancel', value: null },
      { label: 'Move here', className: 'primary', action: () => ({ object: shown.dir.object, display: shown.dir.display }) },
    ],
  });
  const moveHere = d.buttons[1];
  moveHere.disabled = true;
  let folders = [];
  let rowHeight = null;
  const drawn = new Map();
  const topSpacer = el('div', { 'aria-hidden': 'true' });
  const bottomSpacer = el('div', { 'aria-hidden': 'true' });
  const spacer = (node, px, place) => {
    if (px <= 0) node.remove();
    else {
      node.style.height = `${px}px`;
      if (!node.isConnected) list[place](node);
    }
  };
  const folderRow = (f, index) => {
    const being = movingIds.has(f.object);
    return el('button', {
      class: `picker-row${being ? ' disabled' : ''}`,
      type: 'button',
      'data-index': String(index),
      disabled: being,
      title: being ? 'This is being moved' : undefined,
      onclick: being ? undefined : () => load(f.object),
    }, entryIcon('dir'), el('span', { class: 'name-text', text: f.display }));
  };
  // Draws the rows in view and the margin, keeping those already drawn.
  const drawRows = () => {
    const count = folders.length;
    let first = 0;
    let last = Math.min(count, 2 * PICKER_MARGIN);
    if (rowHeight) {
      first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - PICKER_MARGIN);
      last = Math.min(count, Math.ceil((list.scrollTop + list.clientHeight) / rowHeight) + PICKER_MARGIN);
    }
    for (const [index, node] of drawn) {
      if (index < first || index >= last) {
        node.remove();
        drawn.delete(index);
      }
    }
    const firstDrawn = drawn.size ? Math.min(...drawn.keys()) : last;
    const before = document.createDocumentFragment();
    const after = document.createDocumentFragment();
    for (let i = first; i < last; i += 1) {
      if (drawn.has(i)) continue;
      const node = folderRow(folders[i], i);
      drawn.set(i, node);
      (i < firstDrawn ? before : after).append(node);
    }
    if (topSpacer.isConnected) topSpacer.after(before);
    else list.prepend(before);
    if (bottomSpacer.isConnected) bottomSpacer.before(after);
    else list.append(after);
    if (!rowHeight && drawn.size > 0) rowHeight = drawn.get(first).getBoundingClientRect().height || null;
    spacer(topSpacer, first * (rowHeight ?? 0), 'prepend');
    spacer(bottomSpacer, (count - last) * (rowHeight ?? 0), 'append');
  };
  let frame = null;
  list.addEventListener('scroll', () => {
    if (frame === null) frame = requestAnimationFrame(() => { frame = null; drawRows(); });
  }, { passive: true });
  // Keys that move the focus keep it on a folder, drawing the rows they reach.
  list.addEventListener('keydown', (e) => {
    const row = e.target.closest?.('.picker-row[data-index]');
    if (!row || !rowHeight) return;
    const from = Number(row.dataset.index);
    let to = keyTarget(e, from, folders.length, Math.max(1, Math.floor(list.clientHeight / rowHeight) - 1));
    if (to === null) return;
    e.preventDefault();
    // A folder being moved cannot take the focus: the next one in the
    // key's direction does.
    const step = e.key === 'Home' ? 1 : e.key === 'End' || to < from ? -1 : 1;
    while (to >= 0 && to < folders.length && movingIds.has(folders[to].object)) to += step;
    if (to < 0 || to >= folders.length) return;
    if (to * rowHeight < list.scrollTop) list.scrollTop = to * rowHeight;
    else if ((to + 1) * rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = (to + 1) * rowHeight - list.clientHeight;
    drawRows();
    drawn.get(to)?.focus({ preventScroll: true });
  });
  // ranks: the listing's places in name order, when it has them already.
  const draw = (listing, ranks) => {
    shown = listing;
    clear(crumbs);
    clear(list);
    clear(problem);
    drawn.clear();
    list.scrollTop = 0;
    const path = listing.path ?? [];
    path.forEach((step, i) => {
      if (i > 0) crumbs.append(el('span', { class: 'sep', 'aria-hidden': 'true', text: '/' }));
      if (i === path.length - 1) crumbs.append(el('span', { class: 'crumb current', text: step.display }));
      else crumbs.append(el('button', { class: 'crumb linkish', type: 'button', text: step.display, onclick: () => load(i === 0 ? 'root' : step.object) }));
    });
    folders = (listing.entries ?? []).filter((e) => e.kind === 'dir');
    if (ranks) folders.sort((a, b) => ranks.get(a) - ranks.get(b));
    else folders.sort((a, b) => collator.compare(a.display ?? '', b.display ?? ''));
    if (folders.length === 0) list.append(el('div', { class: 'empty', text: 'No folders in here.' }));
    // Drawn once to measure a row, then as many as the list shows.
    drawRows();
    drawRows();
    moveHere.disabled = !atLeast(listing.access ?? 'read', 'write');
  };
  // A folder opened from its row or a crumb takes the focus to its first
  // row (or, with none, to Move here): the row or crumb pressed is gone.
  const focusFirst = () => {
    const first = [...drawn.keys()].sort((a, b) => a - b).map((i) => drawn.get(i)).find((n) => !n.disabled);
    (first ?? firstControl(problem) ?? (moveHere.disabled ? null : moveHere) ?? d.buttons[0]).focus();
  };
  const load = async (object) => {
    const inside = list.contains(document.activeElement) || crumbs.contains(document.activeElement) ||
      problem.contains(document.activeElement);
    moveHere.disabled = true;
    try {
      draw(await api.get(`${ctx.view.base}/dir/${object}`));
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;
      clear(list);
      drawn.clear();
      folders = [];
      clear(problem).append(errorBox(error, () => load(object)));
    }
    if (d.node.open && (inside || focusLost())) focusFirst();
  };
  draw(ctx.listing, ctx.ranks);
  return (await d.done) ?? null;
}

async function moveEntries(ctx, entries) {
  if (entries.length === 0) return;
  // As after a delete: the focus goes to the row in the first moved one's
  // place, to its menu button from a row's menu, to its checkbox from the
  // selection bar.
  const act = document.activeElement?.dataset?.act === 'menu' ? 'menu' : 'check';
  const target = await pickFolder(ctx, entries);
  if (!target) return;
  const from = ctx.listing.dir.object;
  if (target.object === from) {
    toast('That is the folder they are in.');
    return;
  }
  const moved = [];
  for (const entry of entries) {
    try {
      await api.post(`${ctx.view.base}/move`, {
        object: entry.object,
        from: { parent: from, name: entry.name },
        to: { parent: target.object, name: entry.name },
      });
      moved.push(entry);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;
      toast(`${entry.display}: ${error.message}`, { error: true });
    }
  }
  if (moved.length === 0) return;
  const places = moved.map((e) => ctx.sorted?.indexOf(e) ?? -1).filter((i) => i >= 0);
  focusAfter(ctx, { index: places.length ? Math.min(...places) : 0, act });
  const what = moved.length === 1 ? `“${moved[0].display}”` : `${moved.length} items`;
  toast(`Moved ${what} to “${target.display}”.`);
  ctx.refresh();
}

async function deleteEntries(ctx, entries) {
  if (entries.length === 0) return;
  const own = ctx.view.kind === 'ns';
  const one = entries.length === 1 ? entries[0] : null;
  let text;
  if (one && one.kind === 'dir') text = `“${one.display}” and everything in it will be deleted.`;
  else if (one) text = `“${one.display}” will be deleted.`;
  else text = `${entries.length} items will be deleted, each folder with everything in it.`;
  if (own) text += ' Recently deleted lists it, and brings it back.';
  // A delete from a row's menu gives the focus to the menu button of the
  // row that takes its place; one from the selection bar to its checkbox.
  const act = document.activeElement?.dataset?.act === 'menu' ? 'menu' : 'check';
  const ok = await confirmDialog(one ? 'Delete' : `Delete ${entries.length} items`, text, { ok: 'Delete', danger: true });
  if (!ok) return;
  const deleted = [];
  for (const entry of entries) {
    try {
      await api.post(`${ctx.view.base}/delete`, {
        object: entry.object,
        link: { parent: ctx.listing.dir.object, name: entry.name },
        base: entry.revision,
      });
      deleted.push(entry);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;
      toast(`${entry.display}: ${error.message}`, { error: true });
    }
  }
  if (deleted.length > 0) {
    const places = deleted.map((e) => ctx.sorted?.indexOf(e) ?? -1).filter((i) => i >= 0);
    focusAfter(ctx, { index: places.length ? Math.min(...places) : 0, act });
  }
  ctx.refresh();
  if (deleted.length === 0) return;
  const what = deleted.length === 1 ? `“${deleted[0].display}”` : `${deleted.length} items`;
  const undo = own ? async () => {
    const objects = [...new Set(deleted.map((e) => e.object))];
    const reply = await api.post(`/v1/ns/${piece(ctx.view.id)}/undelete`, { objects });
    toast(cameBackText(reply?.items ?? []));
    focusAfter(ctx, { objects: new Set(objects), act: 'menu' });
    ctx.refresh();
  } : undefined;
  toast(`Deleted ${what}.`, undo ? { action: undo, actionLabel: 'Undo' } : {});
}

// What an undelete brought back, as one sentence.
export function cameBackText(items) {
  if (items.length === 0) return 'Nothing was brought back.';
  if (items.length === 1) {
    const [item] = items;
    let text = `Brought back “${item.display}”`;
    if (item.path) text += ` as ${String(item.path).split('/').join(' / ')}`;
    if (item.renamed) text += ', under a new name as its own was taken';
    return `${text}.`;
  }
  const renamed = items.filter((i) => i.renamed).length;
  return `Brought back ${items.length} items${renamed ? `, ${renamed} under a new name as theirs was taken` : ''}.`;
}

// ---- Preview, details and history ----

// Reads at most the preview's bytes of a text file, whether or not the
// server honours the range, and never waits for the rest of the body.
async function readTextPreview(view, entry) {
  const reply = await fetch(fileUrl(view, entry), {
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { Range: `bytes=0-${TEXT_PREVIEW_BYTES - 1}` },
  }).catch((error) => { throw new ApiError(0, `The server could not be reached (${error?.message ?? error}).`); });
  if (!reply.ok) throw new ApiError(reply.status, (await reply.text().catch(() => '')).trim());
  const reader = reply.body.getReader();
  const parts = [];
  let total = 0;
  while (total < TEXT_PREVIEW_BYTES) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    total += value.length;
  }
  reader.cancel().catch(() => {});
  const bytes = new Uint8Array(Math.min(total, TEXT_PREVIEW_BYTES));
  let at = 0;
  for (const part of parts) {
    const take = part.subarray(0, bytes.length - at);
    bytes.set(take, at);
    at += take.length;
    if (at >= bytes.length) break;
  }
  return bytes;
}

function textPreview(view, entry) {
  // The text scrolls on its own: it takes the focus, so that the keys
  // scroll it in every browser, and is named by its file.
  const pre = el('pre', { class: 'pv-text', tabindex: '0', role: 'region', 'aria-label': entry.display });
  if (!entry.size) {
    pre.textContent = '(empty file)';
    return pre;
  }
  pre.textContent = 'Loading…';
  readTextPreview(view, entry).then((bytes) => {
    let text = new TextDecoder('utf-8').decode(bytes);
    if (entry.size > bytes.length) {
      text += `\n\n… the first ${fmtSize(bytes.length)} of ${fmtSize(entry.size)}: download the file for all of it.`;
    }
    pre.textContent = text;
  }, (error) => {
    pre.textContent = `It could not be read: ${error?.message ?? error}`;
  });
  return pre;
}

function previewBody(view, entry) {
  const main = el('div', { class: 'pv-main' });
  if (entry.kind === 'symlink') {
    main.append(el('p', { class: 'pv-none', text: `A link to ${entry.target_display ?? ''}` }));
    return main;
  }
  if (entry.kind !== 'file') {
    main.append(el('p', { class: 'pv-none', text: 'No preview.' }));
    return main;
  }
  const url = fileUrl(view, entry);
  switch (fileType(entry.display)) {
    case 'image': {
      const img = el('img', { class: 'pv-img', src: url, alt: entry.display });
      img.addEventListener('error', () => {
        img.replaceWith(el('p', { class: 'pv-none', text: 'This image cannot be shown here: download it to open it.' }));
      });
      main.append(img);
      break;
    }
    case 'video':
      main.append(el('video', { class: 'pv-media', src: url, controls: true, preload: 'metadata' }));
      break;
    case 'audio':
      main.append(el('audio', { class: 'pv-audio', src: url, controls: true, preload: 'metadata' }));
      break;
    case 'pdf':
      main.append(el('iframe', { class: 'pv-pdf', src: url, title: entry.display }));
      break;
    case 'text':
      main.append(textPreview(view, entry));
      break;
    default:
      main.append(el('p', { class: 'pv-none', text: 'No preview for this kind of file: download it to open it.' }));
  }
  return main;
}

// where: the path steps of the folder holding the entry.
function detailsList(entry, where) {
  const dl = el('dl', { class: 'details' });
  const row = (term, value, className) => dl.append(el('dt', { text: term }), el('dd', { class: className, text: value }));
  const size = entry.kind === 'file'
    ? `${fmtSize(entry.size ?? 0)} (${(entry.size ?? 0).toLocaleString()} bytes)`
    : '—';
  row('Size', size);
  row('Modified', fmtTime(entry.mtime));
  row('Mode', fmtMode(entry.mode, entry.kind), 'mono');
  row('Where', [...where.map((s) => s.display), entry.display].join(' / '));
  if (entry.kind === 'symlink') row('Points to', entry.target_display ?? '');
  return dl;
}

function showPreview(ctx, entry) {
  const { view } = ctx;
  const buttons = [];
  if (view.kind !== 'link') {
    buttons.push({ label: 'History', action: () => { d.finish(); return showHistory(ctx, entry); } });
  }
  if (ctx.mayShare) buttons.push({ label: 'Share', action: () => { shareDialog(ctx, entry); return false; } });
  if (entry.kind === 'file') {
    buttons.push({ label: 'Download', className: 'primary', action: () => { downloadEntry(view, entry); return false; } });
  }
  const d = dialog({
    title: entry.display,
    wide: true,
    body: el('div', { class: 'pv-grid' }, previewBody(view, entry), detailsList(entry, ctx.listing.path ?? [])),
    buttons,
  });
  return d;
}

async function showHistory(ctx, entry) {
  const { view } = ctx;
  const body = el('div', { class: 'history' }, el('div', { class: 'loading' }, el('div', { class: 'spinner' }), el('span', { text: 'Loading…' })));
  const d = dialog({ title: `History of “${entry.display}”`, wide: true, body });
  const load = async () => {
    let reply;
    try {
      reply = await api.get(`${view.base}/history/${entry.object}`);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;
      clear(body).append(errorBox(error, () => load()));
      return;
    }
    const revisions = reply?.revisions ?? [];
    clear(body);
    if (revisions.length === 0) {
      body.append(el('p', { class: 'empty', text: 'No history.' }));
      return;
    }
    body.append(el('p', { class: 'hint', text: 'Restoring a version makes a new one with its content and metadata, so a restore can be undone too.' }));
    const tbody = el('tbody');
    revisions.forEach((rev, i) => {
      const when = el('td', {}, fmtTime(rev.time));
      if (i === 0) when.append(' ', el('span', { class: 'badge', text: 'now' }));
      const actions = el('td', { class: 'history-actions' }, el('span', { class: 'row-actions' }));
      const holder = actions.firstChild;
      if (rev.kind === 'file') {
        holder.append(button('Download', {
          className: 'small',
          onclick: () => download(contentUrl(view, entry.object, { revision: rev.revision, download: true })),
        }));
      }
      if (ctx.mayWrite && i > 0) {
        const restore = button('Restore', { className: 'small' });
        restore.addEventListener('click', guard(async () => {
          restore.disabled = true;
          try {
            await api.post(`${view.base}/restore`, { object: entry.object, revision: rev.revision });
          } catch (error) {
            restore.disabled = false;
            throw error;
          }
          toast(`Restored the version of ${fmtTime(rev.time)}.`);
          await load();
          ctx.refresh();
        }));
        holder.append(restore);
      }
      const size = rev.kind === 'file' ? fmtSize(rev.size ?? 0) : rev.kind === 'dir' ? 'Folder' : 'Symlink';
      tbody.append(el('tr', { class: i === 0 ? 'current' : undefined },
        when, el('td', { text: who(rev.user, rev.device_name) }), el('td', { class: 'col-size', text: size }),
        el('td', { class: 'mono', text: fmtMode(rev.mode, rev.kind) }), actions));
    });
    body.append(el('table', { class: 'list history-list', 'aria-label': 'Versions' },
      el('thead', {}, el('tr', {}, el('th', { text: 'When' }), el('th', { text: 'By' }), el('th', { class: 'col-size', text: 'Size' }),
        el('th', { text: 'Mode' }), el('th', { class: 'history-actions', 'aria-label': 'Actions' }))),
      tbody));
  };
  await load();
  return d;
}

// ---- Uploads ----

// Every task of the page, across batches, in the order they came; one runs
// at a time. A batch is the files of one pick or one drop: they share a
// conflict choice and the listings read on their behalf.
const uploadQueue = { tasks: [], running: false };
let uploadPanel = null;

// What the uploads tell a screen reader: a batch starting, a task failing,
// the last one ending. The panel's title counts down at every file, which
// read out would be two messages a file; this region, which only a screen
// reader sees, gets these few. It stands from the start: a region that
// arrives with its text is not read out.
let uploadNews = null;

export function uploadNewsRegion() {
  if (!uploadNews?.isConnected) {
    uploadNews = el('div', { class: 'up-news', role: 'status', 'aria-live': 'polite' });
    document.body.append(uploadNews);
  }
  return uploadNews;
}

function announceUploads(text) {
  uploadNewsRegion().textContent = text;
}

const UPLOAD_FINISHED = new Set(['done', 'failed', 'cancelled', 'skipped']);
const UPLOAD_STATUS = {
  waiting: 'Waiting', preparing: 'Preparing', sending: 'Sending', storing: 'Storing',
  done: 'Done', failed: 'Failed', cancelled: 'Cancelled', skipped: 'Skipped',
};
const UPLOAD_MAX_STARTS = 52;
const UPLOAD_MAX_FAILURES = 7;

class Skipped extends Error {
  constructor() {
    super('skipped');
    this.name = 'Skipped';
  }
}

// The browser page's Upload and Upload folder buttons and its drop zone.
// A drop's entries are taken here, before the drop event ends: the browser
// empties them afterwards.
function startUploads(ctx, { folder = false, drop } = {}) {
  const target = { view: ctx.view, parent: ctx.listing.dir.object };
  if (drop) {
    if (![...(drop.types ?? [])].includes('Files')) return undefined;
    const entries = [...(drop.items ?? [])].map((item) => item.webkitGetAsEntry?.() ?? null).filter(Boolean);
    if (entries.length > 0) return uploadEntries(target, entries);
    return addUploads(target, [...(drop.files ?? [])].map((file) => ({ dirs: [], file, name: file.name })));
  }
  return pickUploads(target, folder);
}

function pickUploads(target, folder) {
  document.querySelector('input.up-picker')?.remove();
  const input = el('input', { type: 'file', class: 'up-picker', multiple: true, webkitdirectory: folder, hidden: true });
  const gone = () => input.remove();
  input.addEventListener('cancel', gone);
  input.addEventListener('change', guard(() => {
    const files = [...(input.files ?? [])];
    gone();
    addUploads(target, files.map((file) => {
      const path = folder && file.webkitRelativePath ? file.webkitRelativePath.split('/') : [file.name];
      return { dirs: path.slice(0, -1), file, name: path.at(-1) };
    }));
  }));
  document.body.append(input);
  input.click();
}

// Folders in the order read; a folder with nothing in it becomes a task
// without a file, so that it is made too.
async function uploadEntries(target, entries) {
  const found = [];
  try {
    for (const entry of entries) await walkEntry(entry, [], found);
  } catch (error) {
    throw new UserError(`The dropped files could not be read: ${error?.message ?? error}`);
  }
  addUploads(target, found);
}

async function walkEntry(entry, dirs, found) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    found.push({ dirs, file, name: entry.name });
    return;
  }
  if (!entry.isDirectory) return;
  const reader = entry.createReader();
  const children = [];
  // A reader hands out a folder in pieces, until it gives nothing.
  for (;;) {
    const got = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (got.length === 0) break;
    children.push(...got);
  }
  const inner = [...dirs, entry.name];
  if (children.length === 0) {
    found.push({ dirs: inner, file: null, name: null });
    return;
  }
  for (const child of children) await walkEntry(child, inner, found);
}

function addUploads(target, items) {
  if (items.length === 0) return;
  const batch = { policy: null, listings: new Map(), folders: new Map(), tasks: [] };
  for (const item of items) {
    const task = {
      view: target.view, parent: target.parent, dirs: item.dirs.map((d) => String(d).normalize('NFC')),
      file: item.file, name: item.name === null ? null : String(item.name).normalize('NFC'), batch,
      id: null, xhr: null, cancelled: false, state: 'waiting', text: null, replaced: false,
    };
    let stop;
    task.stopped = new Promise((resolve) => { stop = resolve; });
    task.stop = stop;
    // What the frame holds while the task is unfinished: a sign-out cancels
    // the task and forgets it.
    task.handle = { cancel: () => { cancelUpload(task); forgetUpload(task); } };
    batch.tasks.push(task);
    uploadQueue.tasks.push(task);
    state.uploads.push(task.handle);
    drawUploadItem(task);
  }
  announceUploads(drawUploadTitle());
  runUploads().catch(report);
}

const uploadLabel = (task) => [...task.dirs, ...(task.name === null ? [] : [task.name])].join('/');

function cancelUpload(task) {
  if (UPLOAD_FINISHED.has(task.state) || task.cancelled) return;
  task.cancelled = true;
  task.stop();
  task.xhr?.abort();
  if (task.state === 'waiting') finishUpload(task, 'cancelled');
}

// Signing out forgets every task, finished or not.
function forgetUploads() {
  for (const task of [...uploadQueue.tasks]) {
    cancelUpload(task);
    forgetUpload(task);
  }
}

function forgetUpload(task) {
  uploadQueue.tasks = uploadQueue.tasks.filter((t) => t !== task);
  task.ui?.item.remove();
  task.ui = null;
  drawUploadTitle();
}

function finishUpload(task, next, text = null) {
  task.xhr = null;
  const at = state.uploads.indexOf(task.handle);
  if (at >= 0) state.uploads.splice(at, 1);
  setUpload(task, next, { text });
  drawUploadTitle();
  if (next === 'failed') announceUploads(text ? `${uploadLabel(task)} failed: ${text}` : `${uploadLabel(task)} failed`);
}

// Runs the oldest waiting task until none waits.
async function runUploads() {
  if (uploadQueue.running) return;
  uploadQueue.running = true;
  try {
    for (;;) {
      const task = uploadQueue.tasks.find((t) => t.state === 'waiting');
      if (!task) break;
      await runUpload(task);
      drawUploadTitle();
    }
  } finally {
    uploadQueue.running = false;
  }
  // The tasks of a sign-out are forgotten rather than ended.
  if (uploadQueue.tasks.length > 0) announceUploads(drawUploadTitle());
}

function noticeCancel(task) {
  if (task.cancelled) throw new Cancelled();
}

// Waits ms, or less when the task is cancelled meanwhile.
async function uploadWait(task, ms) {
  let timer;
  await Promise.race([new Promise((resolve) => { timer = setTimeout(resolve, ms); }), task.stopped]);
  clearTimeout(timer);
  noticeCancel(task);
}

async function runUpload(task) {
  let sending = false;
  try {
    setUpload(task, 'preparing');
    let parent = task.parent;
    for (const name of task.dirs) {
      parent = await uploadFolder(task, parent, name);
      noticeCancel(task);
    }
    noticeCancel(task);
    if (task.file === null) {
      finishUpload(task, 'done', 'Folder made');
      refreshSoon(task.view);
      return;
    }
    await startUpload(task, parent);
    sending = true;
    setUpload(task, 'sending', { sent: 0 });
    await sendParts(task);
    sending = false;
    await storeUpload(task);
    task.batch.listings.delete(parent);
    finishUpload(task, 'done', task.replaced ? 'Replaced' : 'Done');
    refreshSoon(task.view);
  } catch (error) {
    if (error instanceof Skipped) {
      finishUpload(task, 'skipped');
    } else if (task.cancelled || error instanceof Cancelled) {
      // The server goes on storing a file whose commit came before the
      // cancel; the folder is refreshed so that it shows up.
      if (task.state === 'storing') refreshSoon(task.view);
      if (task.id) dropUpload(task);
      finishUpload(task, 'cancelled');
    } else {
      if (sending && task.id) dropUpload(task);
      finishUpload(task, 'failed', error?.message ?? String(error));
    }
  }
}

function dropUpload(task) {
  api.del(`${task.view.base}/uploads/${piece(task.id)}`).catch(() => {});
}

// The batch's listing of a folder, read once until something changes it.
async function uploadListing(task, parent, fresh = false) {
  const { listings } = task.batch;
  if (fresh || !listings.has(parent)) listings.set(parent, await api.get(`${task.view.base}/dir/${piece(parent)}`));
  return listings.get(parent).entries ?? [];
}

const notAFolder = (name) => new UserError(`“${name}” is already here, and is not a folder.`);

// The id of the folder name under parent: known to the batch, found in the
// listing, or made.
async function uploadFolder(task, parent, name) {
  const wire = nameWire(name);
  const key = `${parent}/${wire}`;
  const { folders, listings } = task.batch;
  if (folders.has(key)) return folders.get(key);
  const use = (entry) => {
    if (entry.kind !== 'dir') throw notAFolder(name);
    folders.set(key, entry.object);
    return entry.object;
  };
  const there = (await uploadListing(task, parent)).find((e) => e.name === wire);
  if (there) return use(there);
  noticeCancel(task);
  try {
    const made = await api.post(`${task.view.base}/mkdir`, { parent, name: wire });
    listings.delete(parent);
    folders.set(key, made.object);
    return made.object;
  } catch (error) {
    if (!(error instanceof ApiError && error.status === 409)) throw error;
    // Made meanwhile by someone else: the folder found is as good.
    const found = (await uploadListing(task, parent, true)).find((e) => e.name === wire);
    if (!found) throw error;
    return use(found);
  }
}

async function startUpload(task, parent) {
  const ms = Math.max(0, Number.isFinite(task.file.lastModified) ? task.file.lastModified : Date.now());
  const mtime = { sec: Math.floor(ms / 1000), nsec: Math.floor(ms % 1000) * 1000000 };
  let replace;
  for (let attempt = 1; ; attempt += 1) {
    const wire = nameWire(task.name);
    const body = { parent, name: wire, size: task.file.size, mtime };
    if (replace !== undefined) body.replace = replace;
    let taken;
    try {
      task.id = (await api.post(`${task.view.base}/uploads`, body)).id;
      return;
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 409) || replace !== undefined || attempt >= UPLOAD_MAX_STARTS) throw error;
      taken = error;
    }
    noticeCancel(task);
    const entry = (await uploadListing(task, parent, true)).find((e) => e.name === wire);
    if (!entry) throw taken;
    const choice = task.batch.policy ?? await conflictDialog(task, entry);
    noticeCancel(task);
    if (choice === 'skip') throw new Skipped();
    if (choice === 'replace') {
      if (entry.kind !== 'file') throw new UserError(`“${task.name}” is a folder here, so a file cannot replace it.`);
      replace = entry.revision;
      task.replaced = true;
    } else {
      task.name = await freeName(task, parent);
      noticeCancel(task);
      drawUploadLabel(task);
    }
  }
}

// "{stem} ({n}){ext}" for the first n from 2 not taken; a name whose only
// dot is its first character keeps it in the stem.
export function freeNameFrom(name, taken) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 2; n <= 9999; n += 1) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate.normalize('NFC'))) return candidate;
  }
  return null;
}

async function freeName(task, parent) {
  const entries = await uploadListing(task, parent, true);
  const taken = new Set(entries.map((e) => String(e.display ?? '').normalize('NFC')));
  const name = freeNameFrom(task.name, taken);
  if (name === null) throw new UserError(`No free name like “${task.name}” is left.`);
  return name;
}

// Resolves with 'skip', 'keep' or 'replace'; any other way out is a skip.
async function conflictDialog(task, entry) {
  const isFile = entry.kind === 'file';
  const text = el('p', {}, '“', el('b', { text: task.name }), isFile
    ? '” is already in this folder. Replace it with the one being uploaded, which keeps what is there now in its history, or keep both?'
    : '” is already in this folder, and is not a file, so it cannot be replaced: keep both, or skip this one?');
  const waiting = task.batch.tasks.filter((t) => t !== task && t.state === 'waiting').length;
  let same = null;
  const body = [text];
  if (waiting > 0) {
    same = el('input', { type: 'checkbox' });
    body.push(el('label', { class: 'up-same' }, same,
      el('span', { text: `Do the same for every other name taken in this upload (${waiting} left)` })));
  }
  const buttons = [{ label: 'Skip', value: 'skip' }, { label: 'Keep both', value: 'keep' }];
  if (isFile) buttons.push({ label: 'Replace', className: 'primary', value: 'replace' });
  const d = dialog({ title: 'Already here', body, buttons });
  d.buttons.at(-1).focus();
  const answer = await Promise.race([d.done, task.stopped.then(() => { d.finish(undefined); return undefined; })]);
  const choice = ['keep', 'replace'].includes(answer) ? answer : 'skip';
  if (same?.checked && !task.cancelled) task.batch.policy = choice;
  return choice;
}

// One part: resolves with {ok, received}, {lost}, {aborted} or {status, text}.
function sendPart(task, offset, end) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    task.xhr = xhr;
    xhr.open('PUT', `${task.view.base}/uploads/${piece(task.id)}?offset=${offset}`);
    xhr.setRequestHeader(WEB_HEADER, '1');
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => setUpload(task, 'sending', { sent: offset + e.loaded });
    xhr.onload = () => {
      task.xhr = null;
      const text = (xhr.responseText ?? '').trim();
      if (xhr.status >= 200 && xhr.status < 300) {
        let received;
        try {
          received = JSON.parse(text).received;
        } catch {
          received = undefined;
        }
        resolve({ ok: true, received: Number.isSafeInteger(received) ? received : end });
      } else {
        resolve({ status: xhr.status, text });
      }
    };
    xhr.onerror = () => { task.xhr = null; resolve({ lost: true }); };
    xhr.ontimeout = xhr.onerror;
    xhr.onabort = () => { task.xhr = null; resolve({ aborted: true }); };
    // A slice is read from the disk as it goes: the file is never held whole.
    xhr.send(task.file.slice(offset, end));
  });
}

// After a lost part, waits and asks the server where to go on: the lost
// part may have come. A status request that cannot reach the server either
// (the same outage, most likely) is one more failure with the same wait, so
// that a short outage does not end the upload; an answer of the server
// that refuses, such as a 404 for an upload it no longer has, ends it.
async function resumeAfterLoss(task, offset, fail) {
  for (;;) {
    const failures = fail();
    if (failures >= UPLOAD_MAX_FAILURES) throw new UserError('The connection was cut off.');
    setUpload(task, 'sending', { sent: offset, text: `Connection lost: trying again (${failures})` });
    await uploadWait(task, failures * 1000);
    let status;
    try {
      status = await api.get(`${task.view.base}/uploads/${piece(task.id)}`);
    } catch (error) {
      const unreachable = error instanceof ApiError && (error.status === 0 || error.status >= 500);
      if (!unreachable) throw error;
      noticeCancel(task);
      continue;
    }
    noticeCancel(task);
    return Number.isSafeInteger(status?.received) ? status.received : offset;
  }
}

async function sendParts(task) {
  const { size } = task.file;
  let offset = 0;
  let failures = 0;
  while (offset < size) {
    noticeCancel(task);
    const end = Math.min(size, offset + PART_BYTES);
    const reply = await sendPart(task, offset, end);
    noticeCancel(task);
    if (reply.aborted) throw new Cancelled();
    if (reply.ok) {
      offset = reply.received;
      failures = 0;
      setUpload(task, 'sending', { sent: offset });
      continue;
    }
    if (reply.lost) {
      offset = await resumeAfterLoss(task, offset, () => { failures += 1; return failures; });
      continue;
    }
    if (reply.status === 401) {
      signedOut();
      throw new ApiError(401, reply.text);
    }
    if (reply.status === 409) {
      failures += 1;
      let received;
      try {
        received = JSON.parse(reply.text).received;
      } catch {
        received = undefined;
      }
      if (!Number.isSafeInteger(received) || failures >= UPLOAD_MAX_FAILURES) throw new ApiError(409, reply.text);
      offset = received;
      continue;
    }
    throw new ApiError(reply.status, reply.text);
  }
}

async function storeUpload(task) {
  const status = `${task.view.base}/uploads/${piece(task.id)}`;
  setUpload(task, 'storing', { stored: 0 });
  await api.post(`${status}/commit`);
  await uploadWait(task, 150);
  for (;;) {
    const reply = await api.get(status);
    noticeCancel(task);
    if (reply.state === 'done') return;
    if (reply.state === 'failed') throw new UserError(reply.error || 'The server could not store it.');
    setUpload(task, 'storing', { stored: reply.stored ?? 0 });
    await uploadWait(task, 500);
  }
}

// The panel, fixed at the bottom right: one line per task.

const lowQuery = window.matchMedia('(max-height: 499.98px)');

function uploadsPanel() {
  if (uploadPanel?.node.isConnected) return uploadPanel;
  const title = el('div', { class: 'up-title' });
  const fold = el('button', {
    class: 'icon-btn', type: 'button', title: 'Fold the list', 'aria-label': 'Fold the list', 'aria-expanded': 'true',
  });
  fold.append(icon('chevron'));
  const list = el('div', { class: 'up-list' });
  const node = el('section', { class: 'uploads', role: 'region', 'aria-label': 'Uploads' },
    el('div', { class: 'up-head' }, title,
      el('button', { class: 'btn small subtle', type: 'button', text: 'Clear finished', onclick: clearFinishedUploads }),
      fold),
    list);
  const setFolded = (folded) => {
    node.classList.toggle('collapsed', folded);
    fold.setAttribute('aria-expanded', folded ? 'false' : 'true');
  };
  fold.addEventListener('click', () => setFolded(!node.classList.contains('collapsed')));
  // A low window (a phone held sideways) keeps its height for the listing:
  // the panel shows its head alone until it is opened.
  if (lowQuery.matches) setFolded(true);
  document.body.append(node);
  // The main area keeps as much room at its end as the panel covers of the
  // window's bottom, so that every row can be scrolled out from under it.
  const room = new ResizeObserver(() => {
    const { top, height } = node.getBoundingClientRect();
    const covered = node.isConnected && height > 0 ? Math.ceil(window.innerHeight - top) : 0;
    document.documentElement.style.setProperty('--uploads-room', `${Math.max(covered, 0)}px`);
    // The main area's end may have come up under its scroll position.
    const main = document.querySelector('.main');
    if (main) noteOwnScroll(main);
  });
  room.observe(node);
  uploadPanel = { node, title, list, room };
  return uploadPanel;
}

function clearFinishedUploads() {
  for (const task of uploadQueue.tasks.filter((t) => UPLOAD_FINISHED.has(t.state))) forgetUpload(task);
}

// Returns the title drawn ('' when the panel is gone).
function drawUploadTitle() {
  const { tasks } = uploadQueue;
  if (tasks.length === 0) {
    uploadPanel?.node.remove();
    uploadPanel?.room.disconnect();
    uploadPanel = null;
    document.documentElement.style.removeProperty('--uploads-room');
    return '';
  }
  const panel = uploadsPanel();
  const left = tasks.filter((t) => !UPLOAD_FINISHED.has(t.state)).length;
  const failed = tasks.filter((t) => t.state === 'failed').length;
  if (left > 0) panel.title.textContent = `Uploading: ${left} of ${tasks.length} left`;
  else if (failed > 0) panel.title.textContent = `Uploads: ${failed} failed`;
  else panel.title.textContent = 'Uploads done';
  return panel.title.textContent;
}

function drawUploadItem(task) {
  const name = el('div', { class: 'up-name' });
  const bar = el('progress', { max: '1', value: '0' });
  const status = el('span', { class: 'up-status' });
  const cancel = el('button', { class: 'icon-btn', type: 'button', onclick: () => cancelUpload(task) });
  cancel.append(icon('close'));
  const item = el('div', { class: 'up-item' }, name, el('div', { class: 'up-row' }, bar, status, cancel));
  task.ui = { item, name, bar, status, cancel };
  uploadsPanel().list.append(item);
  drawUploadLabel(task);
  setUpload(task, task.state);
}

function drawUploadLabel(task) {
  if (!task.ui) return;
  const label = uploadLabel(task);
  task.ui.name.textContent = label;
  task.ui.name.title = label;
  task.ui.cancel.title = `Cancel ${label}`;
  task.ui.cancel.setAttribute('aria-label', `Cancel ${label}`);
  task.ui.bar.setAttribute('aria-label', `Progress of ${label}`);
}

// Moves the task to next and shows it: sent or stored bytes draw the bar,
// text replaces the state's own status.
function setUpload(task, next, { sent, stored, text } = {}) {
  task.state = next;
  const ui = task.ui;
  if (!ui) return;
  const size = task.file?.size ?? 0;
  let status = text ?? UPLOAD_STATUS[next];
  let done = 0;
  if (next === 'sending' && sent !== undefined) {
    done = sent;
    if (text === undefined) status = `${fmtSize(sent)} of ${fmtSize(size)}`;
  } else if (next === 'storing' && stored !== undefined) {
    done = stored;
    if (text === undefined) status = size === 0 ? 'Storing' : `Storing: ${fmtSize(stored)} of ${fmtSize(size)}`;
  } else if (next === 'done') {
    done = size;
  }
  ui.bar.max = Math.max(size, 1);
  ui.bar.value = next === 'done' && size === 0 ? 1 : Math.min(done, Math.max(size, 1));
  ui.status.textContent = status ?? '';
  ui.item.dataset.state = next;
  ui.cancel.hidden = UPLOAD_FINISHED.has(next);
}

// ---- Folder browser ----

// What a painted listing or file page may do, by the level its view reports.
function browserContext(view, reply, extra = {}) {
  const level = reply.access ?? 'read';
  return {
    view,
    listing: reply,
    level,
    mayWrite: atLeast(level, 'write'),
    mayShare: view.kind === 'ns' && level === 'manage',
    selected: new Set(),
    entries: reply.entries ?? [],
    expires: extra.expires,
    refresh: extra.refresh ?? (() => refreshSoon(view)),
  };
}

const rowKey = (entry) => `${entry.object}:${entry.name ?? ''}`;

// The place of each entry in name order (folders or not), found once per
// listing: every later sort compares numbers rather than asking the collator.
function nameRanks(entries) {
  const order = [...entries].sort((a, b) => collator.compare(a.display ?? '', b.display ?? ''));
  const ranks = new Map();
  order.forEach((e, i) => ranks.set(e, i));
  return ranks;
}

// Folders first; then by the sort key in its direction, ties by name.
export function sortEntries(entries, sort = state.sort, ranks = nameRanks(entries)) {
  const value = (e) => {
    if (sort.key === 'size') return e.kind === 'file' ? e.size ?? 0 : -1;
    return e.mtime?.sec ?? 0;
  };
  const keyed = entries.map((e) => ({
    e, dir: e.kind === 'dir' ? 0 : 1, rank: ranks.get(e), value: sort.key === 'name' ? 0 : value(e),
  }));
  keyed.sort((a, b) => {
    if (a.dir !== b.dir) return a.dir - b.dir;
    if (sort.key === 'name') return sort.dir * (a.rank - b.rank);
    const diff = a.value - b.value;
    return diff !== 0 ? sort.dir * diff : a.rank - b.rank;
  });
  return keyed.map((k) => k.e);
}

function expiryLine(expires) {
  if (expires === undefined || expires === null) return null;
  return el('p', { class: 'muted link-expiry', text: `This link works until ${fmtTime(expires)}.` });
}

// The folder browser of one view; the public link's page calls it too.
// extra: {expires, refresh}.
export async function renderBrowser(view, object, paint, extra = {}) {
  const reply = await api.get(`${view.base}/dir/${object}`);
  const ctx = browserContext(view, reply, extra);
  const previous = state.current;
  const sameFolder = previous && previous.view.kind === view.kind && previous.view.id === view.id &&
    previous.listing.dir.object === reply.dir.object;
  const scroller = document.querySelector('.main');
  const scrollTop = sameFolder ? scroller?.scrollTop ?? 0 : 0;
  const windowTop = sameFolder ? window.scrollY : 0;

  // Where the focus and an open row menu were, so that the new drawing gives
  // them back; after a delete or an undo made here, where the user goes on.
  const place = sameFolder ? focusPlace(previous) : null;
  const menu = sameFolder ? openMenuState() : null;
  const change = takeFocusAfterChange(view, reply.dir.object);
  const lost = place !== null || !document.activeElement || document.activeElement === document.body;
  // Rows of the height they had stand the listing at its whole height from
  // the first drawing, so the scroll position is never cut short meanwhile.
  if (sameFolder) ctx.rowHeight = previous.rowHeight ?? null;
  const node = el('div', { class: 'browser' });
  ctx.node = node;
  append(node, [browserHead(ctx), expiryLine(ctx.expires)]);
  // After the rows, where it shows: the key after the listing's one stop.
  ctx.selbar = el('div', { class: 'selbar', hidden: true });
  const zone = el('div', { class: 'dropzone' });
  if (ctx.entries.length === 0) {
    zone.append(el('div', {
      class: 'empty',
      text: ctx.mayWrite ? 'This folder is empty. Drop files here to upload them.' : 'This folder is empty.',
    }));
  } else {
    zone.append(filesTable(ctx));
    if (sameFolder && previous.stop) ctx.stop = carriedStop(previous, ctx);
  }
  dropTarget(ctx, zone);
  node.append(zone, ctx.selbar);
  if (!paint(reply.dir.display, node)) return null;
  state.current = ctx;
  // Drawn once to measure a row and stand the spacers, so that the scroll
  // position can be set; then drawn where it lands.
  if (ctx.table) drawWindow(ctx);
  if (scroller) {
    scroller.scrollTop = scrollTop;
    noteOwnScroll(scroller);
  }
  if (IS_PUBLIC) {
    window.scrollTo(0, windowTop);
    noteOwnScroll(window);
  }
  if (ctx.table) drawWindow(ctx);
  drawSelection(ctx);
  if (menu?.key !== null && menu?.key !== undefined) keepMenu(ctx, previous, menu);
  if (change && lost) focusAfterChangeIn(ctx, change);
  else if (place) giveFocus(ctx, place);
  else if (!sameFolder && navigationTookFocus() && focusLost()) focusArrival(ctx, previous);
  return ctx;
}

// The listing's Tab stop in a drawing of the same folder: on the same
// control of the same row, or at its place when the row is gone.
function carriedStop(previous, ctx) {
  const { index, kind } = previous.stop;
  const entry = previous.sorted?.[index];
  const found = entry ? ctx.sorted.findIndex((e) => rowKey(e) === rowKey(entry)) : -1;
  return { index: found >= 0 ? found : Math.max(0, Math.min(index, ctx.sorted.length - 1)), kind };
}

// Files dropped on a writer's listing go to the uploads; nobody else's drop
// opens the file in the browser either.
function dropTarget(ctx, zone) {
  const over = (e) => {
    e.preventDefault();
    if (ctx.mayWrite) zone.classList.add('dragging');
  };
  zone.addEventListener('dragenter', over);
  zone.addEventListener('dragover', over);
  zone.addEventListener('dragleave', (e) => {
    if (!zone.contains(e.relatedTarget)) zone.classList.remove('dragging');
  });
  zone.addEventListener('drop', guard((e) => {
    e.preventDefault();
    zone.classList.remove('dragging');
    if (ctx.mayWrite) return startUploads(ctx, { drop: e.dataTransfer });
    return undefined;
  }));
}

function browserHead(ctx) {
  const { view, listing } = ctx;
  const crumbs = el('nav', { class: 'crumbs', 'aria-label': 'Where' });
  const path = listing.path ?? [];
  path.forEach((step, i) => {
    if (i > 0) crumbs.append(el('span', { class: 'sep', 'aria-hidden': 'true', text: '/' }));
    if (i === path.length - 1) {
      // The folder's name is the page's heading.
      crumbs.append(el('h1', { class: 'crumb current', 'aria-current': 'page', text: step.display }));
    } else {
      crumbs.append(el('a', { class: 'crumb', href: view.address(i === 0 ? 'root' : step.object), text: step.display }));
    }
  });
  const actions = el('div', { class: 'actions' });
  if (ctx.mayWrite) {
    actions.append(
      button('Upload', { className: 'primary', iconName: 'upload', onclick: () => startUploads(ctx, { folder: false }) }),
      button('Upload folder', { iconName: 'folder-upload', onclick: () => startUploads(ctx, { folder: true }) }),
      button('New folder', { iconName: 'folder-plus', onclick: () => newFolder(ctx) }));
  }
  actions.append(button(view.kind === 'link' ? 'Download all (zip)' : 'Download (zip)', {
    iconName: 'download',
    title: 'Download this folder and everything in it as a zip',
    onclick: () => download(zipUrl(view, listing.dir.object)),
  }));
  if (ctx.mayShare) {
    actions.append(button('Share', { iconName: 'share', onclick: () => shareDialog(ctx, listing.dir) }));
  }
  return el('div', { class: 'browser-head' }, crumbs, actions);
}

const COLUMNS = [
  { key: 'name', label: 'Name', className: 'col-name' },
  { key: 'size', label: 'Size', className: 'col-size' },
  { key: 'mtime', label: 'Modified', className: 'col-modified' },
];

// The listing keeps its entries as data and draws only the rows on screen
// and this many more above and below, so that a short scroll or a keyboard
// move finds its row already drawn. A folder this small is drawn whole.
const ROW_MARGIN = 24;

function filesTable(ctx) {
  const all = el('input', { type: 'checkbox', 'aria-label': 'Select all', title: 'Select all', 'data-act': 'all' });
  ctx.selectAll = all;
  const headRow = el('tr', { 'aria-rowindex': '1' }, el('th', { class: 'col-check' }, el('label', { class: 'check-target' }, all)));
  ctx.headers = COLUMNS.map((column) => {
    const arrow = el('span', { class: 'arrow', 'aria-hidden': 'true' });
    const sortButton = el('button', { class: 'sort', type: 'button', 'data-sort': column.key },
      el('span', { text: column.label }), arrow);
    const th = el('th', { class: column.className, scope: 'col' }, sortButton);
    headRow.append(th);
    return { column, th, arrow };
  });
  headRow.append(el('th', { class: 'col-menu', 'aria-label': 'Actions' }));
  ctx.tbody = el('tbody');
  // The spacers hold no cell: a cell would take part in the columns, of
  // which narrow pages hide some.
  ctx.topSpacer = el('tr', { class: 'spacer', 'aria-hidden': 'true' });
  ctx.bottomSpacer = el('tr', { class: 'spacer', 'aria-hidden': 'true' });
  ctx.shown = new Map();
  ctx.ranks = nameRanks(ctx.entries);
  ctx.table = el('table', {
    class: 'files',
    'aria-label': `Contents of ${ctx.listing.dir?.display ?? ''}`,
    'aria-rowcount': String(ctx.entries.length + 1),
  }, el('thead', {}, headRow), ctx.tbody);
  listenToRows(ctx);
  sortRows(ctx);
  return ctx.table;
}

// One listener per kind of event for the whole listing; a row is found by
// the index its element carries into the sorted entries.
function listenToRows(ctx) {
  const rowOf = (node) => {
    const tr = node.closest('tr[data-index]');
    return tr ? { tr, entry: ctx.sorted[Number(tr.dataset.index)] } : null;
  };
  ctx.table.addEventListener('change', guard((e) => {
    const box = e.target;
    if (box.dataset.act === 'all') {
      if (box.checked) for (const entry of ctx.entries) ctx.selected.add(rowKey(entry));
      else ctx.selected.clear();
      drawSelection(ctx);
      return;
    }
    const row = box.dataset.act === 'check' ? rowOf(box) : null;
    if (!row) return;
    if (box.checked) ctx.selected.add(rowKey(row.entry));
    else ctx.selected.delete(rowKey(row.entry));
    drawSelection(ctx);
  }));
  ctx.table.addEventListener('click', guard((e) => {
    const sortButton = e.target.closest('[data-sort]');
    if (sortButton) {
      const key = sortButton.dataset.sort;
      if (state.sort.key === key) state.sort = { key, dir: -state.sort.dir };
      else state.sort = { key, dir: key === 'name' ? 1 : -1 };
      sortRows(ctx);
      return undefined;
    }
    const row = rowOf(e.target);
    if (!row) return undefined;
    const menuButton = e.target.closest('[data-act="menu"]');
    if (menuButton) return showMenu(rowMenu(ctx, row.entry), menuButton, menuButton, { key: rowKey(row.entry), title: row.entry.display });
    const link = e.target.closest('a.name-link');
    if (link && row.entry.kind === 'file') {
      if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return undefined;
      e.preventDefault();
      return showPreview(ctx, row.entry);
    }
    return undefined;
  }));
  ctx.table.addEventListener('contextmenu', guard((e) => {
    const row = rowOf(e.target);
    if (!row) return;
    e.preventDefault();
    showMenu(rowMenu(ctx, row.entry), e, row.tr.querySelector('[data-act="menu"]'), { key: rowKey(row.entry), title: row.entry.display });
  }));
  // Keys that move the focus keep it on the same control of a row, drawing
  // the rows they reach: a long listing holds only a window of its rows.
  // Left and right go from one control of the row to the next.
  ctx.table.addEventListener('keydown', (e) => {
    const tr = e.target.closest?.('tr[data-index]');
    if (!tr) return;
    const side = rowSideKey(e, tr);
    if (side) {
      e.preventDefault();
      side.focus({ preventScroll: true });
      return;
    }
    const to = keyTarget(e, Number(tr.dataset.index), ctx.sorted.length, pageRows(ctx));
    if (to === null) return;
    e.preventDefault();
    focusRow(ctx, to, controlKind(e.target), true);
  });
  // Whatever gives a row's control the focus makes it the listing's stop.
  ctx.table.addEventListener('focusin', (e) => {
    const tr = e.target.closest?.('tr[data-index]');
    if (!tr) return;
    ctx.stop = { index: Number(tr.dataset.index), kind: controlKind(e.target) };
    drawTabStop(ctx);
  });
}

// The control of the row that Arrow Left or Arrow Right goes to from the
// focused one; null for any other key, or at the row's end.
function rowSideKey(e, tr) {
  if ((e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  const controls = [...new Set(['check', 'name', 'menu'].map((kind) => rowControl(tr, kind)))].filter(Boolean);
  const at = controls.indexOf(e.target);
  if (at < 0) return null;
  return controls[at + (e.key === 'ArrowRight' ? 1 : -1)] ?? null;
}

// The listing is one stop of the Tab key, as a grid is: one control of one
// drawn row takes it, the one last focused (the first row's checkbox at
// first), and the arrow keys walk the rest. When that row is no longer
// drawn, the stop goes to the row in view nearest to it, so that Tab comes
// back to the listing where it is seen.
function drawTabStop(ctx) {
  if (!ctx.shown?.size) return;
  const stop = ctx.stop ?? { index: 0, kind: 'check' };
  if (!ctx.shown.has(stop.index)) {
    const above = stop.index < ctx.first;
    const near = ctx.table.isConnected ? rowInView(ctx, above) : null;
    stop.index = near ?? (above ? ctx.first : ctx.last - 1);
  }
  ctx.stop = stop;
  const control = rowControl(ctx.shown.get(stop.index), stop.kind);
  if (ctx.stopControl === control) return;
  if (ctx.stopControl) ctx.stopControl.tabIndex = -1;
  if (control) control.tabIndex = 0;
  ctx.stopControl = control;
}

// Sorts the entries (not the rows) and draws the rows in view from the top
// of the new order's window.
function sortRows(ctx) {
  for (const { column, th, arrow } of ctx.headers) {
    const sorted = state.sort.key === column.key;
    arrow.textContent = sorted ? (state.sort.dir > 0 ? '↑' : '↓') : '';
    if (sorted) th.setAttribute('aria-sort', state.sort.dir > 0 ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
  ctx.sorted = sortEntries(ctx.entries, state.sort, ctx.ranks);
  for (const tr of ctx.shown.values()) tr.remove();
  ctx.shown.clear();
  drawWindow(ctx);
  drawSelection(ctx);
}

// The part of the window where the listing can be seen: the main area when
// it scrolls, else the window.
function visibleBand(node) {
  let top = 0;
  let bottom = window.innerHeight;
  const main = node.closest('.main');
  if (main && main.scrollHeight > main.clientHeight) {
    const r = main.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

// Draws the rows that are in view and the margin around them, keeping the
// rows already drawn (and so the focus in them), and stands spacers in for
// the rest so the scroll bar spans the whole listing.
function drawWindow(ctx) {
  const count = ctx.sorted.length;
  let first = 0;
  let last = Math.min(count, 2 * ROW_MARGIN);
  let seen = null;
  const height = ctx.rowHeight;
  if (height && ctx.table.isConnected) {
    const band = visibleBand(ctx.table);
    const top = ctx.tbody.getBoundingClientRect().top;
    const from = Math.floor((band.top - top) / height);
    const to = Math.ceil((band.bottom - top) / height);
    // The rows drawn still reach past both edges of the band: nothing to do.
    if (ctx.shown.size > 0 && ctx.first <= Math.max(0, from - ROW_MARGIN / 4) &&
        ctx.last >= Math.min(count, to + ROW_MARGIN / 4)) {
      return;
    }
    first = Math.max(0, Math.min(count, from - ROW_MARGIN));
    last = Math.max(first, Math.min(count, to + ROW_MARGIN));
    seen = true;
  }
  // A row scrolled away with the focus in it hands the focus to the row
  // in view nearest to it, so that the keys go on from there.
  const active = document.activeElement;
  let lost = null;
  for (const [index, tr] of ctx.shown) {
    if (index < first || index >= last) {
      if (tr.contains(active)) lost = { index, kind: controlKind(active) };
      tr.remove();
      ctx.shown.delete(index);
    }
  }
  const { tbody } = ctx;
  if (!ctx.topSpacer.isConnected) tbody.prepend(ctx.topSpacer);
  if (!ctx.bottomSpacer.isConnected) tbody.append(ctx.bottomSpacer);
  const before = document.createDocumentFragment();
  const after = document.createDocumentFragment();
  const firstShown = ctx.shown.size ? Math.min(...ctx.shown.keys()) : last;
  for (let i = first; i < last; i += 1) {
    if (ctx.shown.has(i)) continue;
    const tr = fileRow(ctx, ctx.sorted[i], i);
    ctx.shown.set(i, tr);
    (i < firstShown ? before : after).append(tr);
  }
  ctx.topSpacer.after(before);
  ctx.bottomSpacer.before(after);
  ctx.first = first;
  ctx.last = last;
  if (!ctx.rowHeight && ctx.table.isConnected && ctx.shown.size > 0) {
    // The pitch from the first row drawn to the last: a row's own box
    // leaves out half of the border it shares with the header.
    const top = ctx.shown.get(first).getBoundingClientRect();
    const pitch = last - first > 1 ? (ctx.shown.get(last - 1).getBoundingClientRect().top - top.top) / (last - 1 - first) : 0;
    ctx.rowHeight = pitch || top.height || null;
  }
  const rowHeight = ctx.rowHeight ?? 0;
  setSpacer(ctx.topSpacer, first * rowHeight);
  setSpacer(ctx.bottomSpacer, (count - last) * rowHeight);
  for (const [key, tr] of ctx.shown) drawRowSelection(ctx, tr, ctx.sorted[key]);
  if (lost && last > first) {
    const above = lost.index < first;
    const near = (seen ? rowInView(ctx, above) : null) ?? (above ? first : last - 1);
    handFocus(rowControl(ctx.shown.get(near), lost.kind));
  }
  drawTabStop(ctx);
}

// The row wholly in the free part of the view nearest to the top (first) or
// to the bottom; null when none is.
function rowInView(ctx, first) {
  const free = freeBand(ctx);
  const inView = [...ctx.shown.keys()].sort((a, b) => a - b).filter((i) => {
    const r = ctx.shown.get(i).getBoundingClientRect();
    return r.top >= free.top - 0.5 && r.bottom <= free.bottom + 0.5;
  });
  return (first ? inView[0] : inView.at(-1)) ?? null;
}

// The focus moved by the listing itself as the view moves on: that move
// brings nothing into view, or it would fight the scroll that asked for it.
let handingFocus = false;

function handFocus(control) {
  if (!control) return;
  handingFocus = true;
  try {
    control.focus({ preventScroll: true });
  } finally {
    handingFocus = false;
  }
}

// A spacer of no height leaves the table, which then holds its rows only.
function setSpacer(tr, px) {
  if (px <= 0) {
    tr.remove();
    return;
  }
  tr.style.height = `${px}px`;
}

let rowFrame = null;
// Scrolling or resizing draws the rows that came into view, once a frame;
// a focused control the view left, even in part, hands the focus on.
function drawRowsSoon() {
  if (rowFrame !== null) return;
  rowFrame = requestAnimationFrame(() => {
    rowFrame = null;
    const ctx = state.current;
    if (!ctx?.table?.isConnected || !ctx.sorted) return;
    drawWindow(ctx);
    keepFocusInView(ctx, revealFrame === null);
  });
}

let revealFrame = null;
// A control of the listing given the focus (by the keys, Tab, a click or the
// script) is brought wholly into the free part of the view once the browser
// has scrolled to it its own way, which knows of no panel or bar over it.
function revealFocusSoon(e) {
  if (handingFocus || revealFrame !== null) return;
  const ctx = state.current;
  if (!ctx?.node?.contains(e.target)) return;
  revealFrame = requestAnimationFrame(() => {
    revealFrame = null;
    if (state.current === ctx && ctx.table?.isConnected) keepFocusInView(ctx, false);
  });
}

// The part of the view where the listing is seen whole: below the top bar
// and, for a row, the table's header, which sticks there once the page is
// scrolled (wherever it stands, a row below this line is below it too);
// above the selection bar and the uploads panel.
function freeBand(ctx, row = true) {
  let { top, bottom } = visibleBand(ctx.table);
  const bar = document.querySelector('.topbar');
  if (bar) top = Math.max(top, bar.getBoundingClientRect().bottom);
  if (row) top += ctx.table.tHead.getBoundingClientRect().height;
  for (const node of [ctx.selbar, uploadPanel?.node]) {
    if (!node?.isConnected || node.hidden) continue;
    const r = node.getBoundingClientRect();
    if (r.height > 0 && r.top < bottom && r.bottom > top) bottom = Math.min(bottom, r.top);
  }
  return { top, bottom };
}

// A control of the listing's page with the focus, when anything covers it
// or the view has left it, even in part: brought wholly into the free part
// of the view, or, when the view moved away from it (handOver), the focus
// goes to the same control of the nearest row wholly in view (the first one
// for a control above the rows). The sticky header and the selection bar
// stay in view.
function keepFocusInView(ctx, handOver) {
  const active = document.activeElement;
  if (!active || !ctx.node?.contains(active) || !ctx.table?.isConnected) return;
  if (active.closest('thead') || ctx.selbar?.contains(active)) return;
  const tr = active.closest('tr[data-index]');
  const free = freeBand(ctx, tr !== null);
  const r = (tr ?? active).getBoundingClientRect();
  if (r.height === 0 || (r.top >= free.top - 0.5 && r.bottom <= free.bottom + 0.5)) return;
  if (!handOver) {
    scrollListing(ctx, r.top < free.top ? r.top - free.top : Math.min(r.bottom - free.bottom, r.top - free.top));
    drawWindow(ctx);
    return;
  }
  if (!ctx.sorted?.length) return;
  const above = r.top < free.top;
  const near = rowInView(ctx, above || !tr);
  if (near !== null) handFocus(rowControl(ctx.shown.get(near), tr ? controlKind(active) : 'menu'));
}

// Scrolls the listing by px, in the main area when it scrolls, else the window.
function scrollListing(ctx, px) {
  const main = ctx.table.closest('.main');
  if (main && main.scrollHeight > main.clientHeight) {
    main.scrollTop += px;
    noteOwnScroll(main);
  } else {
    window.scrollBy(0, px);
    noteOwnScroll(window);
  }
}

// The listing at the top of its page, breadcrumbs and buttons in view.
function scrollListingHome(ctx) {
  const main = ctx.table.closest('.main');
  if (main && main.scrollHeight > main.clientHeight) {
    main.scrollTop = 0;
    noteOwnScroll(main);
  } else {
    window.scrollTo(window.scrollX, 0);
    noteOwnScroll(window);
  }
}

// Brings the row of index wholly into view below the header and draws the
// rows around it; resolves with its element. The first row comes with the
// top of the page.
function revealRow(ctx, index) {
  const height = ctx.rowHeight;
  const home = index === 0 && ctx.table.isConnected;
  if (home) {
    scrollListingHome(ctx);
  } else if (height && ctx.table.isConnected) {
    const free = freeBand(ctx);
    const top = ctx.tbody.getBoundingClientRect().top + index * height;
    if (top < free.top) scrollListing(ctx, top - free.top);
    else if (top + height > free.bottom) scrollListing(ctx, top + height - free.bottom);
  }
  drawWindow(ctx);
  // The rows drawn may stand a little off the place the row height gives.
  const tr = ctx.shown.get(index) ?? null;
  if (tr && height && !home) {
    const free = freeBand(ctx);
    const r = tr.getBoundingClientRect();
    if (r.top < free.top) scrollListing(ctx, r.top - free.top);
    else if (r.bottom > free.bottom) scrollListing(ctx, r.bottom - free.bottom);
    drawWindow(ctx);
  }
  return tr;
}

// How many rows a page key moves by: those that fit in view.
function pageRows(ctx) {
  const free = freeBand(ctx);
  return Math.max(1, Math.floor((free.bottom - free.top) / (ctx.rowHeight || 40)) - 1);
}

// A row's controls by kind: its checkbox, its name link, its menu button.
function controlKind(node) {
  if (node.dataset?.act) return node.dataset.act;
  return node.closest('a.name-link') ? 'name' : 'menu';
}

function rowControl(tr, kind) {
  if (kind === 'check') return tr.querySelector('input[data-act="check"]');
  if (kind === 'name') return tr.querySelector('a.name-link') ?? tr.querySelector('[data-act="menu"]');
  return tr.querySelector('[data-act="menu"]');
}

// The focus on the control of kind in the row of index (drawn first, and
// scrolled to when asked or when it is not drawn), or on the page's first
// control when the listing holds no row.
function focusRow(ctx, index, kind, scroll = false) {
  const count = ctx.sorted?.length ?? 0;
  if (count === 0) {
    ctx.node?.querySelector('a[href], button:not([disabled]), input:not([disabled])')?.focus();
    return;
  }
  const at = Math.max(0, Math.min(count - 1, index));
  const tr = scroll || !ctx.shown.has(at) ? revealRow(ctx, at) : ctx.shown.get(at);
  if (tr) rowControl(tr, kind)?.focus({ preventScroll: true });
}

// Where the focus goes when what held it outside the listing is gone (a
// toast): the first row in view of the listing on screen, else the page's
// first control.
function focusListing() {
  const ctx = state.current;
  if (ctx?.table?.isConnected && ctx.sorted?.length) {
    const above = freeBand(ctx).top;
    const inView = [...ctx.shown.keys()].sort((a, b) => a - b)
      .find((i) => ctx.shown.get(i).getBoundingClientRect().top >= above - 1);
    focusRow(ctx, inView ?? ctx.first ?? 0, 'menu');
    return;
  }
  const target = ctx?.node?.isConnected ? firstControl(ctx.node) : null;
  if (target) target.focus({ preventScroll: true });
  else focusPage();
}

const controlName = (node) => `${node.tagName}:${node.getAttribute('aria-label') ?? node.textContent}`;

// Where the focus is in a listing about to be drawn again: a row's control,
// by the row's key, its place and the control's kind, or another control of
// the page by its name; null when the focus is elsewhere.
function focusPlace(ctx) {
  const active = document.activeElement;
  if (!ctx?.node || !active || !ctx.node.contains(active)) return null;
  const tr = active.closest('tr[data-index]');
  const entry = tr ? ctx.sorted?.[Number(tr.dataset.index)] : undefined;
  if (entry) return { key: rowKey(entry), index: Number(tr.dataset.index), kind: controlKind(active) };
  return { name: controlName(active) };
}

// The focus back where focusPlace found it; a row gone from the listing
// leaves it on the row that took its place.
function giveFocus(ctx, place) {
  if (place.key !== undefined) {
    const index = ctx.sorted?.findIndex((e) => rowKey(e) === place.key) ?? -1;
    focusRow(ctx, index >= 0 ? index : place.index, place.kind);
    return;
  }
  const same = [...ctx.node.querySelectorAll('a[href], button, input')].find((n) => controlName(n) === place.name);
  same?.focus({ preventScroll: true });
}

// After a delete, the row that took the first deleted row's place; after an
// undo, the first row it brought back; after a rename, the row renamed.
function focusAfterChangeIn(ctx, change) {
  if (change.objects) {
    const index = ctx.sorted?.findIndex((e) => change.objects.has(e.object)) ?? -1;
    focusRow(ctx, Math.max(0, index), change.act);
  } else {
    focusRow(ctx, change.index, change.act);
  }
}

// A folder arrived at by a navigation that took the focus: back (or up) from
// a folder below, the row of the folder just left, so the user goes on from
// where they were; otherwise its first row, or its first control when it
// holds none.
function focusArrival(ctx, previous) {
  const sameView = previous && previous.view.kind === ctx.view.kind && previous.view.id === ctx.view.id;
  const left = new Set(sameView ? [previous.listing.dir.object, ...(previous.listing.path ?? []).map((s) => s.object)] : []);
  const index = ctx.sorted?.findIndex((e) => left.has(e.object)) ?? -1;
  focusRow(ctx, Math.max(0, index), 'name');
}

// An open row menu stays open over the listing drawn again, at its row's new
// button, when the row is still drawn; otherwise it closes and, when it had
// the focus, gives it to that row's button (or to the row in its place).
function keepMenu(ctx, previous, menu) {
  const index = ctx.sorted?.findIndex((e) => rowKey(e) === menu.key) ?? -1;
  const tr = index >= 0 ? ctx.shown.get(index) : undefined;
  if (tr) {
    const button = rowControl(tr, 'menu');
    showMenu(rowMenu(ctx, ctx.sorted[index]), menu.point ?? button, button, { key: menu.key, focus: menu.focus, title: menu.title });
    return;
  }
  closeMenu();
  if (menu.focus < 0) return;
  const before = previous.sorted?.findIndex((e) => rowKey(e) === menu.key) ?? -1;
  focusRow(ctx, index >= 0 ? index : Math.max(0, before), 'menu');
}

function fileRow(ctx, entry, index) {
  const { view } = ctx;
  const size = entry.kind === 'file' ? fmtSize(entry.size ?? 0) : '';
  const time = fmtTime(entry.mtime);
  // The listing takes one stop of the Tab key (drawTabStop): a row's own
  // controls are reached by the arrow keys. A name cut short shows whole in
  // its link's tooltip.
  const check = el('input', { type: 'checkbox', 'aria-label': `Select ${entry.display}`, 'data-act': 'check', tabindex: '-1' });
  let name;
  if (entry.kind === 'dir') {
    name = el('a', { class: 'name-link', href: view.address(entry.object), title: entry.display, tabindex: '-1' },
      entryIcon('dir'), el('span', { class: 'name-text', text: entry.display }));
  } else if (entry.kind === 'file') {
    name = el('a', { class: 'name-link', href: fileUrl(view, entry), title: entry.display, tabindex: '-1' },
      entryIcon('file', entry.display), el('span', { class: 'name-text', text: entry.display }));
  } else {
    name = el('span', { class: 'name-link', title: entry.display },
      entryIcon('symlink'), el('span', { class: 'name-text', text: entry.display }),
      el('span', { class: 'target', text: `→ ${entry.target_display ?? ''}` }));
  }
  const menuButton = el('button', {
    class: 'icon-btn', type: 'button', title: `Actions for ${entry.display}`, 'aria-label': `Actions for ${entry.display}`,
    'aria-haspopup': 'menu', 'data-act': 'menu', tabindex: '-1',
  });
  menuButton.append(icon('more'));
  // Where the page is too narrow for the size and time columns, the style
  // sheet shows this line under the name instead. It is no part of the
  // link, whose name is the entry's alone; every row has one, so that the
  // rows keep one height.
  const meta = el('span', { class: 'entry-meta', text: [size, time].filter(Boolean).join(' · ') });
  return el('tr', { 'data-index': String(index), 'aria-rowindex': String(index + 2) },
    el('td', { class: 'col-check' }, el('label', { class: 'check-target' }, check)),
    el('td', { class: 'name-cell link-cell' }, name, meta),
    el('td', { class: 'col-size', text: size }),
    el('td', { class: 'col-modified', text: time }),
    el('td', { class: 'col-menu' }, menuButton));
}

function rowMenu(ctx, entry) {
  const { view } = ctx;
  const items = [];
  if (entry.kind === 'file') {
    items.push({ label: 'Preview', action: () => showPreview(ctx, entry) });
    items.push({ label: 'Download', action: () => downloadEntry(view, entry) });
    if (view.kind !== 'link') items.push({ label: 'History', action: () => showHistory(ctx, entry) });
  } else if (entry.kind === 'dir') {
    items.push({ label: 'Open', action: () => { location.hash = view.address(entry.object); } });
    items.push({ label: 'Download as zip', action: () => downloadEntry(view, entry) });
  } else {
    items.push({ label: `Points to ${entry.target_display ?? ''}`, action: () => {} });
  }
  if (ctx.mayShare && entry.kind !== 'symlink') items.push({ label: 'Share…', action: () => shareDialog(ctx, entry) });
  if (ctx.mayWrite) {
    items.push('sep',
      { label: 'Rename…', action: () => renameEntry(ctx, entry) },
      { label: 'Move to…', action: () => moveEntries(ctx, [entry]) },
      { label: 'Delete', className: 'danger', action: () => deleteEntries(ctx, [entry]) });
  }
  return items;
}

function selectedEntries(ctx) {
  return (ctx.sorted ?? sortEntries(ctx.entries)).filter((e) => ctx.selected.has(rowKey(e)));
}

function drawRowSelection(ctx, tr, entry) {
  const on = ctx.selected.has(rowKey(entry));
  tr.querySelector('input[data-act="check"]').checked = on;
  tr.classList.toggle('selected', on);
}

function drawSelection(ctx) {
  if (!ctx.selbar) return;
  for (const [index, tr] of ctx.shown ?? []) drawRowSelection(ctx, tr, ctx.sorted[index]);
  const n = ctx.selected.size;
  if (ctx.selectAll) {
    ctx.selectAll.checked = n > 0 && n === ctx.entries.length;
    ctx.selectAll.indeterminate = n > 0 && n < ctx.entries.length;
  }
  clear(ctx.selbar);
  ctx.selbar.hidden = n === 0;
  if (n === 0) return;
  ctx.selbar.append(el('span', { class: 'sel-count', text: `${n} selected` }),
    button('Download', {
      className: 'small', iconName: 'download',
      onclick: () => downloadMany(ctx.view, selectedEntries(ctx).map((e) => ({ kind: e.kind, id: e.object }))),
    }));
  if (ctx.mayWrite) {
    ctx.selbar.append(
      button('Move to…', { className: 'small', onclick: () => moveEntries(ctx, selectedEntries(ctx)) }),
      button('Delete', { className: 'small danger', iconName: 'trash', onclick: () => deleteEntries(ctx, selectedEntries(ctx)) }));
  }
  ctx.selbar.append(button('Clear', {
    className: 'small subtle',
    onclick: () => { ctx.selected.clear(); drawSelection(ctx); },
  }));
  // The bar stands over the rows at the bottom of the view: a row ticked
  // there is brought out from under it.
  keepFocusInView(ctx, false);
}

// The page of a share or link whose root is a file. reply: an ItemView.
export function renderFilePage(view, reply, paint, extra = {}) {
  const ctx = browserContext(view, reply, extra);
  const { item } = reply;
  // The details' Where is the folder holding the item: its path less itself.
  ctx.listing = { ...reply, dir: item, path: (reply.path ?? []).slice(0, -1) };
  const big = entryIcon(item.kind, item.display);
  big.classList.add('big');
  const facts = [item.kind === 'file' ? fmtSize(item.size ?? 0) : null, fmtTime(item.mtime)].filter(Boolean).join(' · ');
  const actions = el('div', { class: 'actions' });
  if (item.kind === 'file') {
    actions.append(button('Download', { className: 'primary big', iconName: 'download', onclick: () => downloadEntry(view, item) }));
    if (view.kind !== 'link') actions.append(button('History', { iconName: 'history', onclick: () => showHistory(ctx, item) }));
  }
  const node = el('div', { class: 'fileview' },
    el('div', { class: 'fileview-head' },
      el('div', { class: 'actions' }, big, el('div', {}, el('h1', { text: item.display }), el('p', { class: 'muted', text: facts }))),
      actions),
    expiryLine(ctx.expires),
    previewBody(view, item));
  if (view.kind !== 'link') node.append(el('div', { class: 'panel' }, detailsList(item, ctx.listing.path)));
  if (!paint(item.display, node)) return null;
  state.current = ctx;
  return ctx;
}

async function filesPage(page, paint) {
  await renderBrowser(makeView('ns', page.ns), page.object, paint);
}

async function sharePage(page, paint) {
  const view = makeView('shared', page.share);
  if (page.object === 'root') {
    const reply = await api.get(`${view.base}/item/root`);
    if (reply.item.kind !== 'dir') {
      renderFilePage(view, reply, paint);
      return;
    }
  }
  await renderBrowser(view, page.object, paint);
}

// ---- Management pages ----

const SERVER_NAME = /^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$/;
const SERVER_NAME_RULE = 'The name on the server is 1 to 64 of the letters a to z, digits, “.”, “_” and “-”, and starts with neither “.” nor “-”.';

// A server refusal as the form shows it: a sentence.
export function sentence(text) {
  const t = String(text ?? '').trim();
  if (t === '') return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

export function serverNameProblem(name) {
  if (name === '') return 'The name on the server cannot be empty.';
  if (!SERVER_NAME.test(name)) return SERVER_NAME_RULE;
  return null;
}

export function ownNameProblem(name) {
  if ([...name].length > 64) return 'Your name for it is longer than 64 characters.';
  if (/\p{Cc}/u.test(name)) return 'Your name for it cannot hold a control character.';
  return null;
}

const CYRILLIC = {
  а: 'a', б: 'b', в: 'v', г: 'g', д: 'd', е: 'e', ё: 'e', ж: 'zh', з: 'z', и: 'i', й: 'y', к: 'k',
  л: 'l', м: 'm', н: 'n', о: 'o', п: 'p', р: 'r', с: 's', т: 't', у: 'u', ф: 'f', х: 'kh', ц: 'ts',
  ч: 'ch', ш: 'sh', щ: 'shch', ъ: '', ы: 'y', ь: '', э: 'e', ю: 'yu', я: 'ya', і: 'i', ї: 'yi',
  є: 'ye', ґ: 'g', ў: 'u',
};

// The server name a folder's shown name suggests.
export function suggestServerName(name) {
  let out = '';
  for (const ch of String(name).normalize('NFC')) {
    const c = ch.toLowerCase();
    if (/^[a-z0-9._-]$/.test(c)) out += c;
    else if (Object.hasOwn(CYRILLIC, c)) out += CYRILLIC[c];
    else {
      const kept = c.normalize('NFKD').replace(/[^a-z0-9]/g, '');
      out += kept === '' ? '-' : kept;
    }
  }
  out = out.replace(/-+/g, '-').replace(/^[.-]+/, '');
  return [...out].slice(0, 64).join('').replace(/-+$/, '');
}

function screenHead(title, ...extra) {
  return el('div', { class: 'screen-head' }, el('h1', { text: title }), extra.length ? el('div', { class: 'actions' }, extra) : null);
}

async function reloadMe() {
  state.me = await request('GET', '/v1/me');
  return state.me;
}

function shownName(f) {
  return f.name ?? f.folder;
}

function needFolder(ns) {
  const f = folderOf(ns);
  if (!f) throw new ApiError(404, `no folder "${ns}" for user "${state.me.user}"`);
  return f;
}

// -- Shares and links --

async function sharesPage(page, paint) {
  const f = needFolder(page.ns);
  const base = folderBase(page.ns);
  const reply = await api.get(`${base}/shares`);
  const shares = reply?.shares ?? [];
  const name = shownName(f);
  const nodes = [
    screenHead(`Shares and links in ${name}`),
    el('p', { class: 'hint', text: 'Everything in this folder shared with a user, or by a public link. Share something from its menu in the folder.' }),
  ];
  if (shares.length === 0) {
    nodes.push(el('div', { class: 'empty', text: 'Nothing here is shared.' }));
  } else {
    const body = el('tbody');
    for (const s of shares) {
      const what = s.path === undefined ? '(deleted)' : s.path === '' ? name : s.path;
      const withWhom = s.user !== undefined
        ? el('td', {}, icon('people'), ' ', s.user)
        : el('td', {}, icon('globe'), ' public link');
      const actions = el('td', { class: 'row-actions' });
      if (s.link !== undefined) {
        const address = linkAddress(s);
        const field = linkField(address, { hidden: true });
        actions.append(field, button('Copy link', { className: 'small', onclick: () => copyLink(address, field) }));
      }
      actions.append(button(s.user !== undefined ? 'Remove' : 'Delete', { className: 'small', onclick: () => stopShare(base, s, () => route()) }));
      body.append(el('tr', {},
        el('td', {}, entryIcon(s.kind, what), ' ', el('span', { class: 'name-text', text: what })),
        withWhom,
        el('td', {}, levelBadge(s.access)),
        el('td', { class: 'share-meta', text: madeLine(s) }),
        actions));
    }
    nodes.push(el('table', { class: 'list shares', 'aria-label': 'Shares and links' },
      el('thead', {}, el('tr', {}, ['What', 'With', 'Access', 'Made', ''].map((h) => el('th', { text: h })))),
      body));
  }
  paint(`Shares in ${name}`, el('div', {}, nodes));
}

// -- Members --

const labelOf = (node) => node.getAttribute('aria-label') ?? node.textContent.trim();

// The controls of the main area named label (by their label, or their text).
const controlsNamed = (label) => [...shell.main.querySelectorAll(CONTROLS)].filter((n) => labelOf(n) === label);

// The control with the focus in the main area, as refocus finds it again on
// the page drawn anew: its name and which of the controls of that name it
// is; null when the focus is elsewhere.
function focusedControl() {
  const active = document.activeElement;
  if (!shell || !active || active === shell.main || !shell.main.contains(active)) return null;
  const label = labelOf(active);
  return { label, nth: Math.max(0, controlsNamed(label).indexOf(active)) };
}

// The page drawn anew took the control the user was at: the focus goes to
// the control of that label on the new page (the nth of that name), else to
// its first.
function refocus(label, nth = 0) {
  if (!shell || !focusLost()) return;
  const same = label === null ? undefined : controlsNamed(label)[nth];
  if (same) same.focus();
  else focusPage();
}

// After a change that concerns the user: read them again, and leave the
// folder's pages when it is no longer theirs.
async function afterMemberChange(ns, user) {
  if (user === state.me.user) {
    await reloadMe();
    if (!folderOf(ns)) {
      location.hash = '#/';
      return;
    }
  }
  await route();
}

async function membersPage(page, paint) {
  const f = needFolder(page.ns);
  const base = folderBase(page.ns);
  const manager = f.access === 'manage';
  const [reply, users] = await Promise.all([api.get(`${base}/access`), manager ? loadUsers() : null]);
  const members = Array.isArray(reply) ? reply : reply?.members ?? [];
  const name = shownName(f);
  const nodes = [
    screenHead(`Members of ${name}`),
    el('p', { class: 'hint', text: 'read: see the files and their history. write: also add, change and delete. manage: also say who has access, and share. A folder always keeps one manager.' }),
  ];
  const body = el('tbody');
  for (const m of members) {
    const userCell = el('td', {}, el('b', { text: m.user }), m.user === state.me.user ? ' (you)' : null);
    const levelCell = el('td', { class: 'member-level' });
    if (manager) {
      const label = `Level of ${m.user}`;
      const choice = select(LEVELS.map((l) => [l, l]), m.access, { 'aria-label': label });
      // The level the server holds, or is being sent.
      let saved = m.access;
      const save = guard(async () => {
        const level = choice.value;
        if (level === saved) return;
        const before = saved;
        saved = level;
        try {
          await api.put(`${base}/access/${piece(m.user)}`, { access: level });
        } catch (error) {
          saved = before;
          choice.value = before;
          throw error;
        }
        toast(`${m.user} now has ${level} access.`);
        // Saved as the focus left the choice, the focus stays where it went.
        const at = focusedControl() ?? { label, nth: 0 };
        await afterMemberChange(page.ns, m.user);
        refocus(at.label, at.nth);
      });
      // The keys walk the choice through the levels, each of which the
      // browser reports as a change while the key is handled (arrows and
      // the like as it goes down, letters as they are typed): such a level
      // is only chosen, and saved once confirmed, by Enter or by the focus
      // leaving. A pick from the open list (by pointer or keys) is saved at
      // once.
      let keyed = false;
      const handlingKey = () => {
        keyed = true;
        setTimeout(() => { keyed = false; });
      };
      choice.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && choice.value !== saved) {
          // Enter would open the list otherwise.
          e.preventDefault();
          save();
          return;
        }
        handlingKey();
      });
      choice.addEventListener('keypress', handlingKey);
      choice.addEventListener('change', () => {
        if (!keyed) save();
      });
      choice.addEventListener('blur', () => {
        // The window losing the focus leaves it on the choice.
        if (document.activeElement !== choice) save();
      });
      const remove = button('Remove', { className: 'small', onclick: async () => {
        const ok = await confirmDialog('Remove access',
          `${m.user} will no longer reach ${name}. What their devices hold of it stays on them.`, { ok: 'Remove', danger: true });
        if (!ok) return;
        await api.del(`${base}/access/${piece(m.user)}`);
        toast(`${m.user} no longer has access.`);
        await afterMemberChange(page.ns, m.user);
        refocus(null);
      } });
      levelCell.append(choice, ' ', remove);
    } else {
      levelCell.append(levelBadge(m.access));
    }
    body.append(el('tr', {}, userCell, levelCell));
  }
  nodes.push(el('table', { class: 'list members', 'aria-label': 'Members' },
    el('thead', {}, el('tr', {}, el('th', { text: 'User' }), el('th', { text: 'Level' }))), body));
  if (manager) {
    const have = new Set(members.map((m) => m.user));
    const others = users.filter((u) => !have.has(u));
    const who = others.length
      ? select(others.map((u) => [u, u]), others[0], { 'aria-label': 'User' })
      : select([['', 'Every user has access already']], '', { 'aria-label': 'User', disabled: true });
    const level = select(LEVELS.map((l) => [l, l]), 'write', { 'aria-label': 'Level' });
    const add = button('Add', { className: 'primary', disabled: others.length === 0, onclick: async () => {
      const user = who.value;
      await api.put(`${base}/access/${piece(user)}`, { access: level.value });
      toast(`${user} has ${level.value} access now.`);
      await route();
      refocus(`Level of ${user}`);
    } });
    nodes.push(el('div', { class: 'panel' },
      el('h3', { text: 'Give someone access' }),
      el('div', { class: 'form-row' }, who, level, add),
      el('p', { class: 'hint' }, 'A new user is made on the server, with ', el('code', { text: 'tolvo-server user add <name>' }), '.')));
  } else {
    nodes.push(el('p', { class: 'muted', text: 'Only a manager of this folder changes who has access.' }));
  }
  paint(`Members of ${name}`, el('div', {}, nodes));
}

// -- Adding a folder --

async function addFolder() {
  const formId = `add-folder-${Math.random().toString(36).slice(2)}`;
  const shown = el('input', { type: 'text', maxlength: 64, placeholder: 'Family photos', autocomplete: 'off', id: `${formId}-name` });
  const server = el('input', { type: 'text', class: 'mono', maxlength: 64, placeholder: 'family-photos', autocomplete: 'off', spellcheck: 'false', id: `${formId}-server` });
  const error = el('div', { class: 'form-error', role: 'alert', hidden: true });
  let typed = false;
  server.addEventListener('input', () => { typed = server.value !== ''; });
  shown.addEventListener('input', () => { if (!typed) server.value = suggestServerName(shown.value); });
  const form = el('form', { id: formId, class: 'stack' },
    el('p', { text: 'A folder of its own on the server, which you manage: you sync it on your computers apart from your other folders, and say who else has it. A folder inside one is made with New folder above its files.' }),
    el('div', { class: 'field' }, el('label', { for: shown.id, text: 'Name' }), shown,
      el('div', { class: 'hint', text: 'What you see it called. Yours alone: others see its name on the server, or a name of their own.' })),
    el('div', { class: 'field' }, el('label', { for: server.id, text: 'Name on the server' }), server,
      el('div', { class: 'hint', text: 'What devices, links and other people use: letters a to z, digits, “.”, “_” and “-”. It can be renamed later.' })),
    error);
  const d = dialog({
    title: 'Add a folder',
    body: form,
    buttons: [{ label: 'Cancel', value: null }, { label: 'Add', className: 'primary', submit: true, form: formId }],
  });
  const fail = (text) => {
    error.textContent = text;
    error.hidden = false;
  };
  form.addEventListener('submit', guard(async (e) => {
    e.preventDefault();
    const folder = server.value.trim();
    const name = shown.value.trim();
    const problem = serverNameProblem(folder) ?? ownNameProblem(name);
    if (problem) {
      fail(problem);
      return;
    }
    const body = { folder };
    if (name !== '' && name !== folder) body.name = name;
    try {
      await api.post('/v1/folders', body);
    } catch (error2) {
      if (error2 instanceof ApiError && error2.status === 401) return;
      fail(sentence(error2.message));
      return;
    }
    d.finish(folder);
    await reloadMe();
    state.openFolder = folder;
    toast(`Added the folder ${folder}, which you manage.`);
    location.hash = `#/f/${enc(folder)}/root`;
  }));
  shown.focus();
  return d.done;
}

// -- Own names --

function ownNameForm(f, { label = false, after } = {}) {
  const field = el('input', {
    type: 'text', maxlength: 64, placeholder: f.folder, autocomplete: 'off', 'aria-label': `Your name for the folder ${f.folder}`,
  });
  field.value = f.name ?? '';
  const form = el('form', { class: 'form-row' });
  if (label) form.append(el('span', { class: 'mono', title: 'The folder\'s name, which devices, links and other people use', text: f.folder }));
  form.append(field, el('button', { class: 'btn', type: 'submit', text: 'Save' }));
  form.addEventListener('submit', guard(async (e) => {
    e.preventDefault();
    const name = field.value.trim();
    if (name === (f.name ?? '')) return;
    const base = folderBase(f.folder);
    let now = null;
    if (name === '' || name === f.folder) {
      await api.del(`${base}/name`);
    } else {
      const reply = await api.put(`${base}/name`, { name });
      now = reply?.name ?? name;
    }
    const entry = folderOf(f.folder) ?? f;
    if (now === null) delete entry.name;
    else entry.name = now;
    f.name = entry.name;
    field.value = now ?? '';
    toast(now === null ? `You see ${f.folder} by its own name now.` : `You see ${f.folder} as “${now}” now.`);
    await (after ?? route)();
  }));
  return form;
}

// -- Folder settings --

async function folderPage(page, paint) {
  const f = needFolder(page.ns);
  const manager = f.access === 'manage';
  const ns = f.folder;
  const nodes = [screenHead(shownName(f))];

  const namePanel = el('div', { class: 'panel' },
    el('h3', { text: 'Name on the server' }),
    el('p', {}, 'What devices, links and other people use: ', el('code', { text: ns }), '.'));
  if (manager) {
    const field = el('input', { type: 'text', class: 'mono', maxlength: 64, spellcheck: 'false', autocomplete: 'off', 'aria-label': `The name of the folder ${ns} on the server` });
    field.value = ns;
    const error = el('div', { class: 'form-error', role: 'alert', hidden: true });
    const form = el('form', { class: 'stack' },
      el('div', { class: 'form-row' }, field, el('button', { class: 'btn', type: 'submit', text: 'Rename' })),
      error,
      el('p', { class: 'hint', text: 'Letters a to z, digits, “.”, “_” and “-”. Renamed, it answers to this name still, so nothing made with it breaks.' }));
    const fail = (text) => {
      error.textContent = text;
      error.hidden = false;
    };
    form.addEventListener('submit', guard(async (e) => {
      e.preventDefault();
      const name = field.value.trim();
      if (name === ns) return;
      const problem = serverNameProblem(name);
      if (problem) {
        fail(problem);
        return;
      }
      error.hidden = true;
      const ok = await confirmDialog(`Rename ${ns} to ${name}`,
        `For everyone who has it: their devices take ${name} up at their next sync. ${ns} goes on reaching it, so every device, link and address made with it goes on working, and no other folder can take that name. Whoever gave it a name of their own goes on seeing theirs.`,
        { ok: 'Rename' });
      if (!ok) return;
      let reply;
      try {
        reply = await api.post(`${folderBase(ns)}/rename`, { folder: name });
      } catch (error2) {
        if (error2 instanceof ApiError && error2.status === 401) return;
        fail(sentence(error2.message));
        return;
      }
      const now = reply?.folder ?? name;
      await reloadMe();
      state.openFolder = now;
      toast(`The folder ${ns} is called ${now} now.`);
      location.hash = `#/folder/${enc(now)}`;
    }));
    namePanel.append(form);
  } else {
    namePanel.append(el('p', { class: 'muted', text: 'Only a manager of this folder renames it.' }));
  }
  nodes.push(namePanel);

  nodes.push(el('div', { class: 'panel' },
    el('h3', { text: 'Your name for it' }),
    el('p', { class: 'hint', text: 'What you see it called, wherever you sign in. Yours alone. Empty, you see its name on the server.' }),
    ownNameForm(f)));

  const links = el('div', { class: 'actions' }, el('a', { href: `#/members/${enc(ns)}`, text: 'Members' }));
  if (manager) links.append(el('a', { href: `#/shares/${enc(ns)}`, text: 'Shares and links' }));
  links.append(el('a', { href: `#/deleted/${enc(ns)}`, text: 'Recently deleted' }));
  nodes.push(el('div', { class: 'panel' },
    el('h3', { text: 'Your access' }),
    el('p', {}, levelBadge(f.access), ' ', LEVEL_TEXT[f.access] ?? f.access,
      manager ? ': you say who else has it, and share what is in it.' : '.'),
    links));

  nodes.push(el('div', { class: 'panel' },
    el('h3', { text: 'Sync it on a computer' }),
    el('p', { text: 'Each folder is a root of its own on a computer. In a terminal there, with a token of yours in TOLVO_TOKEN or given by --token-file:' }),
    el('pre', { class: 'command', text: `tolvo init --server ${location.origin} --folder ${ns} <directory>` }),
    el('p', {}, 'Then ', el('code', { text: 'tolvo daemon --root <directory>' }), ' keeps it in sync.')));
  paint(shownName(f), el('div', { class: 'settings' }, nodes));
}

// -- Recently deleted --

function wasIn(path, folderName) {
  const text = path === '' || path === undefined ? folderName : path;
  const parts = String(text).split('/');
  return parts.flatMap((p, i) => (i < parts.length - 1 ? [p, '/', el('wbr')] : [p]));
}

function deletedSize(item) {
  if (item.kind !== 'dir') return fmtSize(item.size ?? 0);
  const files = item.files ? plural(item.files, 'file') : 'empty';
  return item.size ? `${files}, ${fmtSize(item.size)}` : files;
}

async function deletedPage(page, paint) {
  const f = needFolder(page.ns);
  const base = folderBase(page.ns);
  const reply = await api.get(`${base}/deleted?days=30`);
  const items = reply?.items ?? [];
  const name = shownName(f);
  const writer = atLeast(f.access, 'write');
  const selected = new Set();
  const count = el('span', { class: 'sel-count', text: '0 selected' });
  const bring = button('Bring back', { className: 'primary', disabled: true });
  const drawCount = () => {
    count.textContent = `${selected.size} selected`;
    bring.disabled = selected.size === 0;
  };
  bring.addEventListener('click', guard(async () => {
    bring.disabled = true;
    try {
      const back = await api.post(`${base}/undelete`, { objects: [...selected] });
      toast(cameBackText(back?.items ?? []));
      await route();
      // The button pressed is drawn anew, disabled with nothing selected.
      refocus(null);
    } finally {
      drawCount();
    }
  }));
  const nodes = [writer ? screenHead(`Recently deleted in ${name}`, count, bring) : screenHead(`Recently deleted in ${name}`),
    el('p', { class: 'hint', text: 'What was deleted in the last 30 days and is still deleted, from any device. Each comes back to where it was, as it was.' })];
  if (reply?.complete === false) {
    nodes.push(el('p', { class: 'hint', text: 'Only the most recent deletes are listed here: older ones are further back in the history than this list reads.' }));
  }
  if (items.length === 0) {
    nodes.push(el('div', { class: 'empty', text: 'Nothing was deleted in the last 30 days.' }));
  } else {
    const body = el('tbody');
    for (const item of items) {
      const by = who(item.user, item.device_name);
      const meta = el('div', { class: 'row-meta' },
        el('span', { class: 'm-in' }, 'in ', wasIn(item.path, name)),
        el('span', { class: 'm-sizewhen' }, el('span', { class: 'm-size', text: deletedSize(item) }), ' ', el('span', { class: 'm-when', text: fmtTime(item.time) })),
        item.user || item.device_name ? el('span', { class: 'm-by', text: `by ${by}` }) : null);
      const row = el('tr', {});
      if (writer) {
        const check = el('input', { type: 'checkbox', 'aria-label': `Select ${item.display}` });
        check.addEventListener('change', () => {
          if (check.checked) selected.add(item.object);
          else selected.delete(item.object);
          row.classList.toggle('selected', check.checked);
          drawCount();
        });
        row.append(el('td', { class: 'col-check' }, el('label', { class: 'check-target' }, check)));
      }
      row.append(
        el('td', { class: 'col-name' }, el('div', { class: 'name-stack' },
          el('span', { class: 'name-text' }, entryIcon(item.kind, item.display), ' ', item.display), meta)),
        el('td', { class: 'col-in' }, wasIn(item.path, name)),
        el('td', { class: 'col-size', text: deletedSize(item) }),
        el('td', { class: 'col-deleted', text: fmtTime(item.time) }),
        el('td', { class: 'col-by', text: by }));
      body.append(row);
    }
    const heads = ['Name', 'Was in', 'Size', 'Deleted', 'By'];
    const classes = ['col-name', 'col-in', 'col-size', 'col-deleted', 'col-by'];
    nodes.push(el('table', { class: 'deleted', 'aria-label': 'Recently deleted' },
      el('thead', {}, el('tr', {}, writer ? el('th', { class: 'col-check' }) : null,
        heads.map((h, i) => el('th', { class: classes[i], text: h })))),
      body));
  }
  paint(`Deleted in ${name}`, el('div', {}, nodes));
}

// -- Shared with me --

async function sharedPage(page, paint) {
  const reply = await api.get('/v1/shared');
  const shares = reply?.shares ?? [];
  state.shared = shares;
  const nodes = [screenHead('Shared with me'),
    el('p', { class: 'hint', text: 'Files and folders other users share with you. Folders given to you whole are under Folders.' })];
  if (shares.length === 0) {
    nodes.push(el('div', { class: 'empty', text: 'Nothing is shared with you.' }));
  } else {
    const body = el('tbody');
    for (const s of shares) {
      const item = s.item ?? {};
      body.append(el('tr', {},
        // The size stands beside the link, not in it: the link's name is
        // the item's name alone.
        el('td', { class: 'link-cell' }, el('a', { class: 'name-link', href: `#/s/${enc(s.id)}/root` },
          entryIcon(item.kind, item.display), el('span', { class: 'name-text', text: item.display ?? '' })),
        item.kind === 'file' ? el('span', { class: 'muted item-size', text: fmtSize(item.size ?? 0) }) : null),
        el('td', { text: s.by ?? '' }),
        el('td', {}, levelBadge(s.access)),
        el('td', { text: s.expires !== undefined && s.expires !== null ? `until ${fmtDate(s.expires)}` : '' })));
    }
    nodes.push(el('table', { class: 'list shared', 'aria-label': 'Shared with me' },
      el('thead', {}, el('tr', {}, ['Name', 'Shared by', 'Access', 'Expires'].map((h) => el('th', { text: h })))),
      body));
  }
  paint('Shared with me', el('div', {}, nodes));
}

// -- Settings --

const THEME_WORDS = [
  ['system', 'As this device', 'Light or dark as the device is set, and switching when it does'],
  ['light', 'Light', null],
  ['dark', 'Dark', null],
];
const CLOCK_WORDS = [['24h', '24-hour'], ['12h', '12-hour']];
const DATE_WORDS = {
  'yyyy-mm-dd': 'year-month-day',
  'dd.mm.yyyy': 'day.month.year',
  'dd/mm/yyyy': 'day/month/year',
  'mm/dd/yyyy': 'month/day/year',
  'd mmm yyyy': 'day month year',
  'mmm d, yyyy': 'month day, year',
};

// Keeps one choice; a browser that will not store it still has it here.
function keepSetting(changes) {
  state.settings = { ...state.settings, ...changes };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(state.settings));
  } catch {
    toast('This browser would not keep the setting: it holds on this page until it is closed or reloaded.');
  }
  applyTheme();
}

async function settingsPage(page, paint) {
  const sample = new Date(new Date().getFullYear(), 2, 25, 16, 52);
  const folders = state.me.folders ?? [];
  const names = el('div', { class: 'panel' },
    el('h3', { text: 'Folder names' }),
    el('p', { class: 'hint', text: 'What you see each folder called, wherever you sign in. Yours alone: the folder keeps its name, which devices, links and other people use. Empty, you see that name.' }));
  if (folders.length === 0) names.append(el('p', { class: 'muted', text: 'No folder is yours yet.' }));
  for (const f of folders) names.append(ownNameForm(f, { label: true }));

  const nowLine = el('p');
  const drawNow = () => clear(nowLine).append('A time now shows as ', el('b', { text: fmtTime(Date.now() / 1000) }), '.');
  const group = (key, label, choices) => {
    const box = el('fieldset', { class: 'stack' }, el('legend', { class: 'choice-label', text: label }));
    for (const [value, text, note] of choices) {
      const radio = el('input', { type: 'radio', name: `setting-${key}`, value });
      radio.checked = state.settings[key] === value;
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        keepSetting({ [key]: value });
        drawNow();
      });
      box.append(el('label', { class: 'choice' }, radio, el('span', { text }), note ? el('span', { class: 'muted', text: note }) : null));
    }
    return box;
  };
  const looks = el('div', { class: 'panel' },
    el('h3', { text: 'Display' }),
    el('p', { class: 'hint', text: 'How this page looks and shows times. Kept in this browser, for whoever signs in on it.' }),
    group('theme', 'Theme', THEME_WORDS),
    group('clock', 'Clock', CLOCK_WORDS.map(([v, t]) => [v, t, fmtClock(sample, v)])),
    group('date', 'Dates', Object.entries(DATE_WORDS).map(([v, t]) => [v, fmtDay(sample, v), t])),
    nowLine);
  drawNow();
  paint('Settings', el('div', { class: 'settings' }, screenHead('Settings'), names, looks));
}

// Another tab's change of the settings, or a clearing of the storage,
// holds here too.
window.addEventListener('storage', (e) => {
  if (e.key !== SETTINGS_KEY && e.key !== null) return;
  state.settings = loadSettings();
  applyTheme();
  if (IS_PUBLIC) guard(() => publicRoute())();
  else if (state.me && shell) guard(route)();
});

// -- The public link page --

let publicLink = null;

function publicPaint(main, gen) {
  return (title, ...nodes) => {
    if (gen !== state.gen) return false;
    setTitle(title);
    clear(main).append(...nodes.flat());
    return true;
  };
}

async function publicPage() {
  const raw = location.pathname.slice('/s/'.length).split('/')[0];
  publicLink = decodePiece(raw);
  const main = el('main', { class: 'main public', id: 'main' });
  const top = el('header', { class: 'topbar' },
    brand('div'),
    el('span', { class: 'muted', text: 'Shared with you' }),
    el('div', { class: 'spacer' }),
    themeButton());
  clear(app()).append(top, main);
  window.addEventListener('hashchange', guard(() => publicRoute()));
  await publicRoute();
}

async function publicRoute() {
  const main = document.getElementById('main');
  state.gen += 1;
  beginNavigation(state.gen, !focusLost());
  const paint = publicPaint(main, state.gen);
  const view = makeView('link', publicLink);
  let info;
  try {
    info = await api.get(view.base);
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) {
      paint(null, el('div', { class: 'gone' },
        el('h1', { text: 'This link does not exist or has expired.' }),
        el('p', { text: 'Ask whoever sent it for a new one.' })));
    } else {
      paint('Error', errorBox(error, () => publicRoute()));
    }
    return;
  }
  const m = /^#\/o\/([0-9a-fA-F]{32}|root)$/.exec(location.hash);
  const object = m ? m[1] : 'root';
  const extra = { expires: info?.expires, refresh: () => publicRoute() };
  try {
    if (info?.item?.kind !== 'dir') {
      const reply = await api.get(`${view.base}/item/root`);
      renderFilePage(view, reply, paint, extra);
    } else {
      await renderBrowser(view, object, paint, extra);
    }
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) {
      paint('Not found', el('div', { class: 'gone' },
        el('h1', { text: 'Not found' }),
        el('p', { text: 'This link does not reach it, or it is gone.' }),
        el('a', { href: '#/o/root', text: 'Back to the shared folder' })));
    } else {
      paint('Error', errorBox(error, () => publicRoute()));
    }
  }
}

// ---- Loading the page ----

// The page of each kind of route (parseRoute).
const PAGES = {
  files: filesPage,
  share: sharePage,
  shares: sharesPage,
  members: membersPage,
  folder: folderPage,
  deleted: deletedPage,
  shared: sharedPage,
  settings: settingsPage,
};

// GET /v1/me, then the shell and the route.
async function start() {
  let me;
  try {
    me = await request('GET', '/v1/me');
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      showSignIn(takeTicketMessage() ?? undefined);
      return;
    }
    showStartError(error);
    return;
  }
  takeTicketMessage();
  state.me = me;
  state.shared = null;
  state.users = null;
  buildShell({ pages: PAGES, addFolder });
  state.routingStarted = true;
  await route();
}

function showStartError(error) {
  const box = errorBox(error, () => start());
  clear(app()).append(el('div', { class: 'signin' }, box), themeButton('signin-theme'));
}

async function onHashChange() {
  if (TICKET.test(location.hash)) {
    await ticketSignIn();
    await start();
    return;
  }
  if (state.me) await route();
}

function main() {
  toastRegion(document.body);
  setShowFailure((text) => toast(text, { error: true }));
  setWhenSignedOut(signedOut);
  setSignInSteps({
    start: async () => {
      await start();
      focusPage();
    },
    forget: forgetUploads,
  });
  setAfterToast(focusListing);
  applyTheme();
  darkQuery.addEventListener('change', () => applyTheme());
  window.addEventListener('storage', (e) => {
    if (e.key !== SETTINGS_KEY) return;
    state.settings = readSettings(e.newValue);
    applyTheme();
  });
  window.addEventListener('beforeunload', (e) => {
    if (state.uploads.length > 0) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  window.addEventListener('scroll', menuOnScroll, true);
  window.addEventListener('resize', closeMenu);
  window.addEventListener('scroll', drawRowsSoon, { capture: true, passive: true });
  window.addEventListener('resize', drawRowsSoon);
  document.addEventListener('focusin', revealFocusSoon);
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (!e.target.closest?.('.dropzone')) e.preventDefault();
    });
  }
  if (IS_PUBLIC) {
    guard(publicPage)();
    return;
  }
  uploadNewsRegion();
  // Listened to from the first moment: a sync client may hand a ticket to
  // a page that still shows the sign-in screen.
  window.addEventListener('hashchange', guard(onHashChange));
  guard(async () => {
    await ticketSignIn();
    await start();
  })();
}

main();
