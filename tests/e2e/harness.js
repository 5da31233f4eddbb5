// Runs the real program behind its pipe host and shows its page in headless
// Chromium, the way the desktop window would: the page is served from the
// program's own asset table at http://pixmoor.localhost/ and reaches the core only
// through the injected bridge, whose calls travel over the program's fds 3 and 4.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, watch } from "node:fs";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repoRoot = fileURLToPath(new URL("../..", import.meta.url));
const bridgeTemplate = readFileSync(path.join(repoRoot, "ui/bridge/bridge.js"), "utf8");
const standinSource = path.join(repoRoot, "tools/standins/standin.py");

export const ORIGIN = "http://pixmoor.localhost";

export function programPath() {
  return process.env.PIXMOOR_BIN || path.join(repoRoot, "build/default/src/app/pixmoor");
}

function chromiumPath() {
  if (process.env.PIXMOOR_CHROMIUM) return process.env.PIXMOOR_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    if (dir && path.isAbsolute(dir) && existsSync(path.join(dir, "chromium"))) {
      return path.join(dir, "chromium");
    }
  }
  return "/usr/bin/chromium";
}

// A folder for one test: the program's HOME and XDG folders, a browser profile,
// and a stand-in `xdg-open` that records what the program asked it to open.
export async function makeWorkspace() {
  const root = await mkdtemp(path.join(tmpdir(), "pixmoor-e2e-"));
  const dirs = {
    root,
    home: path.join(root, "home"),
    data: path.join(root, "home/.local/share"),
    config: path.join(root, "home/.config"),
    bin: path.join(root, "bin"),
    opened: path.join(root, "opened"),
    profile: path.join(root, "browser-profile"),
    // The record and the scenarios of the stand-in system tools.
    standins: path.join(root, "standins"),
  };
  for (const dir of [dirs.data, dirs.config, dirs.bin, dirs.opened, dirs.profile, dirs.standins]) {
    await mkdir(dir, { recursive: true });
  }
  // Written beside and renamed, so a record is seen whole or not at all.
  const recorder = path.join(dirs.bin, "xdg-open");
  await writeFile(
    recorder,
    [
      "#!/bin/sh",
      `printf '%s\\n' "$@" > '${dirs.opened}/.call-$$'`,
      `mv '${dirs.opened}/.call-$$' '${dirs.opened}/call-$$'`,
      "",
    ].join("\n"),
  );
  await chmod(recorder, 0o755);
  return {
    dirs,
    // tools/standins/standin.py as `name` in `folder` (the bin folder unless given).
    async installStandIn(name, folder = dirs.bin) {
      await mkdir(folder, { recursive: true });
      const body = (await readFile(standinSource, "utf8")).replace(/^#!.*\n/, "");
      const file = path.join(folder, name);
      await writeFile(file, `#!/usr/bin/python3\n${body}`);
      await chmod(file, 0o755);
      return file;
    },
    // What the stand-in `role` plays at its calls (see standin.py); `n` picks one call.
    standInScenario: (role, text, n) =>
      writeFile(path.join(dirs.standins, n ? `${role}.${n}.scn` : `${role}.scn`), text),
    // How the stand-ins were called: [{role, argv, pid}].
    async standInCalls(role) {
      let text = "";
      try {
        text = await readFile(path.join(dirs.standins, "calls.jsonl"), "utf8");
      } catch {}
      return text
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line))
        .filter((call) => !role || call.role === role);
    },
    // Resolves with the arguments of the first recorded opener call.
    async nextOpenerCall() {
      const calls = async () =>
        (await readdir(dirs.opened)).filter((name) => name.startsWith("call-"));
      const watcher = watch(dirs.opened);
      try {
        let found = await calls();
        while (found.length === 0) {
          await new Promise((resolve) => watcher.once("change", resolve));
          found = await calls();
        }
        const text = await readFile(path.join(dirs.opened, found[0]), "utf8");
        return text.replace(/\n$/, "").split("\n");
      } finally {
        watcher.close();
      }
    },
    remove: () => rm(root, { recursive: true, force: true }),
  };
}

// The program behind its pipe host. Every request gets exactly one answer frame.
export class Program {
  #child;
  #toProgram;
  #nextId = 1;
  #pending = new Map();
  #eventHandlers = new Set();
  #answered = [];
  #answerWaiters = new Set();
  #exitText = null;
  key = null;
  exited;
  // Every command and facility call the page sent, in order: {cmd, args}.
  sent = [];

  // `env` adds to the program's environment (the multiplexer address, for one).
  static async start(workspace, { env = {} } = {}) {
    const bin = programPath();
    if (!existsSync(bin)) {
      throw new Error(`no Pixmoor program at ${bin}: build it first or set PIXMOOR_BIN`);
    }
    const program = new Program();
    const { dirs } = workspace;
    const child = spawn(bin, ["--host=pipe"], {
      stdio: ["ignore", "inherit", "inherit", "pipe", "pipe"],
      env: {
        ...process.env,
        HOME: dirs.home,
        XDG_DATA_HOME: dirs.data,
        XDG_CONFIG_HOME: dirs.config,
        PATH: `${dirs.bin}${path.delimiter}${process.env.PATH || "/usr/bin:/bin"}`,
        // No phone service unless a test brings one.
        PIXMOOR_MUX_ADDRESS: `unix:${path.join(dirs.root, "no-multiplexer")}`,
        PIXMOOR_STANDIN_DIR: dirs.standins,
        ...env,
      },
    });
    program.#child = child;
    program.#toProgram = child.stdio[3];
    program.#toProgram.on("error", () => {});
    program.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        program.#exitText = `pixmoor exited (${signal ?? `code ${code}`})`;
        for (const { reject } of program.#pending.values()) reject(new Error(program.#exitText));
        program.#pending.clear();
        resolve({ code, signal });
      });
    });
    const ready = new Promise((resolve, reject) => {
      program.#onReady = resolve;
      program.exited.then(() => reject(new Error(`${program.#exitText} before its ready frame`)));
      child.on("error", reject);
    });
    const fromProgram = readline.createInterface({ input: child.stdio[4] });
    fromProgram.on("line", (line) => program.#receive(line));
    program.key = (await ready).key;
    return program;
  }

  #onReady = () => {};

  #receive(line) {
    const frame = JSON.parse(line);
    if (frame.ready) return this.#onReady(frame.ready);
    if (typeof frame.event === "string") {
      for (const handler of this.#eventHandlers) handler(frame);
      return;
    }
    const pending = this.#pending.get(frame.id);
    if (!pending) throw new Error(`answer for unknown request ${line}`);
    this.#pending.delete(frame.id);
    pending.resolve(frame);
    if (pending.cmd !== undefined) {
      const record = { cmd: pending.cmd, answer: frame };
      this.#answered.push(record);
      for (const waiter of [...this.#answerWaiters]) waiter(record);
    }
  }

  // Sends one frame (given its own id) and resolves with the program's answer.
  request(frame) {
    if (this.#exitText) return Promise.reject(new Error(this.#exitText));
    const id = this.#nextId++;
    if (frame.cmd !== undefined) this.sent.push({ cmd: frame.cmd, args: frame.args });
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, cmd: frame.cmd });
      this.#toProgram.write(`${JSON.stringify({ ...frame, id })}\n`);
    });
  }

  command(cmd, args = {}, key = this.key) {
    return this.request({ key, cmd, args });
  }

  asset(assetPath) {
    return this.request({ asset: assetPath });
  }

  // What the next native dialog answers: a path, or null for a cancel.
  answerNextDialog(answer) {
    return this.request({ test: "dialog", answer });
  }

  // A drag notification as the window gives it: enter, over, drop or leave.
  drag(kind, paths = []) {
    return this.request({ test: "drop", kind, paths, position: { x: 200, y: 200 } });
  }

  // The calls of `cmd` sent so far, or since the mark `from` (an index into `sent`).
  calls(cmd, from = 0) {
    return this.sent.slice(from).filter((call) => call.cmd === cmd);
  }

  onEvent(handler) {
    this.#eventHandlers.add(handler);
    return () => this.#eventHandlers.delete(handler);
  }

  // Resolves with the first answered command of that name, also one answered earlier.
  answerOf(cmd) {
    const done = this.#answered.find((record) => record.cmd === cmd);
    if (done) return Promise.resolve(done.answer);
    return new Promise((resolve) => {
      const waiter = (record) => {
        if (record.cmd !== cmd) return;
        this.#answerWaiters.delete(waiter);
        resolve(record.answer);
      };
      this.#answerWaiters.add(waiter);
    });
  }

  // Closing its input ends the pipe host like a closed window.
  async stop() {
    if (!this.#exitText) this.#toProgram.end();
    return this.exited;
  }
}

function bridgeScript(key) {
  // The transport takes the binding when the bridge is injected, so a page that
  // later replaces the global never sees a request frame with its key.
  const transport = `(() => {
    const send = window.__pixmoorPipeSend;
    return {
      send: (frame) => send(frame),
      onEvent: (deliver) =>
        Object.defineProperty(window, "__pixmoorPipeDeliver", { value: deliver }),
    };
  })()`;
  const bridge = bridgeTemplate
    .replace('"__PIXMOOR_KEY__"', () => JSON.stringify(key))
    .replace("__PIXMOOR_TRANSPORT__", () => transport);
  return `if (location.origin === ${JSON.stringify(ORIGIN)}) {\n${bridge}\n}`;
}

// A Chromium profile connected to one running program.
export class Browser {
  #context;
  #program;
  #stopEvents;

  // Calls the real program cannot be brought to answer as a screen needs (an
  // update found on a release feed no test can reach): `standIns[cmd]` is a
  // function of the arguments that answers {ok} or {err}; the call is recorded
  // in the program's `sent` all the same.
  #standIns = {};

  // `locale` is the language the web view reports to the page.
  static async launch(profileDir, program, { locale = "zh-CN", standIns = {} } = {}) {
    const browser = new Browser();
    browser.#program = program;
    browser.#standIns = standIns;
    browser.#context = await chromium.launchPersistentContext(profileDir, {
      executablePath: chromiumPath(),
      headless: true,
      locale,
      viewport: { width: 880, height: 640 },
      // Chromium's sandbox cannot start as root; elsewhere it stays on.
      chromiumSandbox: process.getuid?.() !== 0,
      args: [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    await browser.#context.route("**/*", (route) => browser.#serve(route));
    await browser.#context.exposeBinding("__pixmoorPipeSend", (source, frame) =>
      browser.#forward(source, frame),
    );
    browser.#stopEvents = program.onEvent((frame) => {
      for (const page of browser.#context.pages()) {
        page.evaluate((f) => window.__pixmoorPipeDeliver?.(f), frame).catch(() => {});
      }
    });
    return browser;
  }

  // Nothing leaves the machine: only our origin is answered, from the asset table.
  async #serve(route) {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort("blockedbyclient");
    const answer = await this.#program.asset(url.pathname === "/" ? "/index.html" : url.pathname);
    if (answer.err !== undefined) {
      return route.fulfill({ status: 404, contentType: "text/plain", body: answer.err });
    }
    return route.fulfill({
      status: 200,
      contentType: answer.mime,
      body: Buffer.from(answer.base64, "base64"),
    });
  }

  async #forward(source, frame) {
    const fromAppPage =
      source.frame === source.page.mainFrame() && new URL(source.frame.url()).origin === ORIGIN;
    if (!fromAppPage) return { id: frame.id, err: "the bridge serves the app page only" };
    const { key, cmd, args } = frame;
    if (Object.hasOwn(this.#standIns, cmd) && key === this.#program.key) {
      this.#program.sent.push({ cmd, args });
      return { ...this.#standIns[cmd](args), id: frame.id };
    }
    const answer = await this.#program.request({ key, cmd, args });
    return { ...answer, id: frame.id };
  }

  // Opens the app page with the bridge injected; `key` replaces the program's own.
  // `before` is a script run in the page before any of its own, on every load.
  async open({ key = this.#program.key, before } = {}) {
    const page = await this.#context.newPage();
    if (before) await page.addInitScript({ content: before });
    await page.addInitScript({ content: bridgeScript(key) });
    await page.goto(`${ORIGIN}/`);
    return page;
  }

  async close() {
    this.#stopEvents();
    await this.#context.close();
  }
}

// Runs `body` with a started program and a browser on it, and cleans both up.
export async function withApp(body, { workspace, env, locale, standIns } = {}) {
  const ws = workspace ?? (await makeWorkspace());
  const program = await Program.start(ws, { env });
  let browser;
  try {
    browser = await Browser.launch(ws.dirs.profile, program, { locale, standIns });
    return await body({ program, browser, workspace: ws });
  } finally {
    await browser?.close();
    await program.stop();
    if (!workspace) await ws.remove();
  }
}

export const byId = (page, id) => page.getByTestId(id);

// Waits until one of `locator`'s elements shows `expected`, and answers the first one's text.
export async function waitText(locator, expected, timeout = 30_000) {
  await locator.filter({ hasText: expected }).first().waitFor({ timeout });
  return locator.first().textContent();
}

// The screens every look at the whole window goes through, by the tab they are
// on: each tab, the settings with both confirm steps open, and the iCloud sheet
// with a refusal in its message line. `source` is a media folder dropped onto
// the organize tab.
export const screenTour = (page, program, source) => ({
  backup: async () => {},
  organize: async () => {
    await program.drag("drop", [source]);
    await byId(page, "org-breakdown").waitFor();
  },
  settings: async () => {
    await byId(page, "reorg-button").click();
    await byId(page, "rebuild-button").click();
  },
  sheet: async () => {
    await byId(page, "icloud-link").click();
    await byId(page, "icloud-username").fill("someone@example.com");
    await byId(page, "icloud-password").fill("not the password");
    await byId(page, "icloud-signin").click();
    await byId(page, "icloud-message").waitFor();
  },
});
