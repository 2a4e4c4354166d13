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

export function saveSettings(changes) {
  state.settings = { ...state.settings, ...changes };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(state.settings));
  } catch {
    // Storage may be off; the settings still hold for this page.
  }
  applyTheme();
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

export function icon(name, extra) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}${extra ? ` ${extra}` : ''}`);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICON_PATHS[name] ?? []) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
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

export function report(error) {
  if (error instanceof Cancelled) return;
  if (error instanceof ApiError && error.status === 401 && !IS_PUBLIC) return;
  console.warn(error);
  toast(error?.message ?? String(error), { error: true });
}

// ---- Requests ----

const WEB_HEADER = 'X-Tolvo-Web';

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
    if (reply.status === 401 && !IS_PUBLIC && state.me) signedOut();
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

// ---- Toasts ----

export function toast(text, { error = false, action, actionLabel } = {}) {
  const host = topDialog() ?? document.body;
  let region = host.querySelector(':scope > .toasts');
  if (!region) {
    region = el('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    host.append(region);
  }
  const node = el('div', { class: `toast${error ? ' error' : ''}` });
  const remove = () => node.remove();
  append(node, [el('span', { class: 'toast-text', text })]);
  if (action) {
    append(node, [el('button', { class: 'btn small', type: 'button', text: actionLabel, onclick: () => { remove(); return action(); } })]);
  }
  const dismiss = el('button', { class: 'icon-btn', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss', onclick: remove });
  dismiss.append(icon('close'));
  node.append(dismiss);
  region.append(node);
  setTimeout(remove, error ? 15000 : action ? 10000 : 4500);
  return node;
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

// items: {label, action, className} or 'sep'. at: a button element or a
// mouse event.
export function showMenu(items, at) {
  closeMenu();
  const list = [...items];
  while (list[0] === 'sep') list.shift();
  while (list.at(-1) === 'sep') list.pop();
  const cleaned = list.filter((item, i) => !(item === 'sep' && list[i - 1] === 'sep'));
  if (cleaned.length === 0) return;
  const node = el('div', { class: 'menu', role: 'menu' });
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
      onclick: () => { closeMenu(); return item.action(); },
    }));
  }
  document.body.append(node);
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
  const buttons = [...node.querySelectorAll('.menu-item')];
  const onKey = (e) => {
    const at = buttons.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu();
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
    cleanup: () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onPress, true);
    },
  };
  buttons[0]?.focus();
}

// ---- Dialogs ----

function topDialog() {
  const open = [...document.querySelectorAll('dialog.dlg[open]')];
  return open.at(-1) ?? null;
}

// A modal dialog; buttons: [{label, className, action}] where action
// returns false to keep the dialog open. Resolves with what closed it.
export function dialog({ title, body, buttons = [], wide = false, onClose }) {
  const node = el('dialog', { class: `dlg${wide ? ' wide' : ''}` });
  const inner = el('div', { class: 'dlg-inner' });
  const close = el('button', { class: 'icon-btn', type: 'button', title: 'Close', 'aria-label': 'Close' });
  close.append(icon('close'));
  inner.append(el('div', { class: 'dlg-head' }, el('h2', { text: title }), close));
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
      node.remove();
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
      const value = b.action ? await b.action() : b.value;
      if (value !== false) finish(value);
    }));
  });
  if (foot) append(foot, buttonNodes);
  node.showModal();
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

// Resolves with the NFC name the user gave, or null.
export async function nameDialog(title, initial = '', ok = 'OK') {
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
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const name = input.value.normalize('NFC');
    const problem = nameProblem(name);
    if (problem) {
      error.textContent = problem;
      error.hidden = false;
      return;
    }
    d.finish(name);
  });
  input.focus();
  const dot = initial.lastIndexOf('.');
  input.setSelectionRange(0, dot > 0 ? dot : initial.length);
  return (await d.done) ?? null;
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
  return `${value < 10 ? value.toFixed(1) : Math.floor(value)} ${UNITS[unit]}`;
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

// ---- Theme ----

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

export function applyTheme() {
  const theme = state.settings.theme;
  if (theme === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', theme);
  for (const button of document.querySelectorAll('.theme-btn')) drawThemeButton(button);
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
let shell = null;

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
      await start();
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

// POST /v1/session; resolves with the text to show, or null on success.
async function signIn(body, texts = {}) {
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
    return `The server could not be reached (${error?.message ?? error}).`;
  }
  if (reply.ok) return null;
  const text = (await reply.text().catch(() => '')).trim();
  if (texts[reply.status]) return texts[reply.status];
  return text || `The server answered ${reply.status}.`;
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
  showSignIn();
}

const TICKET = /^#\/signin\/([A-Za-z0-9_-]+)(\/.*)?$/;

// Signs in with the ticket in the fragment, if there is one. The ticket
// leaves the address (and the history) before anything else happens.
async function ticketSignIn() {
  const m = TICKET.exec(location.hash);
  if (!m) return;
  const [, ticket, route] = m;
  history.replaceState(null, '', location.pathname + location.search + (route !== undefined ? `#${route}` : ''));
  state.ticketRunning = true;
  try {
    let reply;
    try {
      reply = await fetch('/v1/session', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', [WEB_HEADER]: '1' },
        body: JSON.stringify({ ticket }),
      });
    } catch (error) {
      ticketMessage = `The server could not be reached (${error?.message ?? error}).`;
      return;
    }
    if (reply.ok) {
      ticketMessage = null;
      return;
    }
    const text = (await reply.text().catch(() => '')).trim();
    ticketMessage = text ? `${text[0].toUpperCase()}${text.slice(1)}.` : `The server answered ${reply.status}.`;
  } finally {
    state.ticketRunning = false;
  }
}

// GET /v1/me, then the shell and the route.
async function start() {
  let me;
  try {
    me = await request('GET', '/v1/me');
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      showSignIn(ticketMessage ?? undefined);
      ticketMessage = null;
      return;
    }
    showStartError(error);
    return;
  }
  ticketMessage = null;
  state.me = me;
  state.shared = null;
  state.users = null;
  buildShell();
  if (!state.routingStarted) {
    state.routingStarted = true;
    window.addEventListener('hashchange', guard(onHashChange));
  }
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

// ---- Shell ----

function buildShell() {
  const main = el('main', { class: 'main', id: 'main' });
  const sidebar = el('nav', { class: 'sidebar', 'aria-label': 'Folders' });
  const layout = el('div', { class: 'layout' }, sidebar, main);
  const menuButton = el('button', { class: 'icon-btn menu-btn', type: 'button', title: 'Folders', 'aria-label': 'Folders' });
  menuButton.append(icon('menu'));
  menuButton.addEventListener('click', () => layout.classList.toggle('nav-open'));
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
  shell = { main, sidebar, layout };
}

function navLink(href, label, iconNode, { sub = false, active = false, title } = {}) {
  return el('a', { class: `nav-link${sub ? ' sub' : ''}${active ? ' active' : ''}`, href, title, 'aria-current': active ? 'page' : undefined },
    iconNode, el('span', { class: 'nav-label', text: label }));
}

function folderOf(ns) {
  return state.me?.folders?.find((f) => f.folder === ns) ?? null;
}

function buildSidebar(page) {
  const nav = clear(shell.sidebar);
  const add = el('button', { class: 'nav-add', type: 'button', title: 'Add a folder', 'aria-label': 'Add a folder' });
  add.append(icon('plus'));
  add.addEventListener('click', guard(() => pages.addFolder?.()));
  nav.append(el('div', { class: 'nav-title-row' }, el('span', { text: 'Folders' }), add));
  const folders = state.me.folders ?? [];
  if (folders.length === 0) nav.append(el('div', { class: 'nav-empty', text: 'No folder is yours yet' }));
  for (const f of folders) {
    const label = f.name ?? f.folder;
    const link = navLink(`#/f/${enc(f.folder)}/root`, label, icon('folder', 't-folder'), {
      active: page.kind === 'files' && page.ns === f.folder,
      title: f.name && f.name !== f.folder ? `Your name for the folder ${f.folder}` : undefined,
    });
    const badge = el('span', {
      class: `badge badge-link ${f.access}`,
      role: 'link',
      tabindex: '0',
      title: `${LEVEL_TEXT[f.access]}: this folder's settings`,
      text: LEVEL_TEXT[f.access],
    });
    const openSettings = (e) => {
      e.preventDefault();
      e.stopPropagation();
      location.hash = `#/folder/${enc(f.folder)}`;
    };
    badge.addEventListener('click', openSettings);
    badge.addEventListener('keydown', (e) => { if (e.key === 'Enter') openSettings(e); });
    link.append(badge);
    nav.append(link);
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

// The pages the other parts of the client fill in: each takes the parsed
// route and a paint function, and resolves when drawn.
export const pages = {};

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

export async function route() {
  if (!shell || state.ticketRunning) return;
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
  shell.layout.classList.remove('nav-open');
  buildSidebar(page);
  state.gen += 1;
  const gen = state.gen;
  if (page.kind !== 'files' && page.kind !== 'share') state.current = null;
  const paint = painter(gen);
  const spinner = setTimeout(() => {
    if (gen === state.gen && shell) paint(null, el('div', { class: 'loading' }, el('div', { class: 'spinner' }), el('span', { text: 'Loading…' })));
  }, 250);
  try {
    const render = pages[page.kind];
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
    if (cur && view && cur.kind === view.kind && cur.id === view.id) return route();
    return undefined;
  }), 400);
}

export function errorBox(error, retry) {
  const status = error instanceof ApiError ? error.status : null;
  const heading = status === 404 ? 'Not found' : status === 403 ? 'Not allowed' : 'Something went wrong';
  return el('div', { class: 'error-box', role: 'alert' },
    el('h2', { text: heading }),
    el('p', { text: error?.message ?? String(error) }),
    el('button', { class: 'btn', type: 'button', text: 'Try again', onclick: retry }));
}

// ---- Loading the page ----

function main() {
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
  window.addEventListener('scroll', closeMenu, true);
  window.addEventListener('resize', closeMenu);
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (!e.target.closest?.('.dropzone')) e.preventDefault();
    });
  }
  if (IS_PUBLIC) {
    guard(async () => pages.publicPage?.())();
    return;
  }
  guard(async () => {
    await ticketSignIn();
    await start();
  })();
}

main();
