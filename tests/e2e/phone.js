// The simulated phone (tools/simphone) for the browser tests: a device
// multiplexer on the loopback with phones whose attachments a test changes
// while the program runs, through the simulator's control file.
import { execFile, spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readFile, rename, rm, writeFile } from "node:fs/promises";
import { promisify } from "node:util";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repoRoot = fileURLToPath(new URL("../..", import.meta.url));
const simulator = path.join(repoRoot, "tools/simphone/dynamic.py");
const libraryTool = path.join(repoRoot, "tools/simphone/library.py");
const photosFixture = path.join(repoRoot, "tests/fixtures/photos_db/main.sqlite");

export const usb = (deviceId = 1) => ({ device_id: deviceId, kind: "USB" });
// The multiplexer's IPv4 form: family 2, port, 192.168.1.20, padding.
export const wifi = (deviceId = 2) => ({
  device_id: deviceId,
  kind: "Network",
  network_address: "0200f27ec0a801140000000000000000",
});

export class SimPhone {
  #child;
  #folder;
  address;

  // phones: [{udid, attachments, values, domains, pairing, library}] — each is served the fixture
  // photo library, or with `library` {count, seed, syntheticBytes, empty} one that
  // tools/simphone/library.py makes, originals included; its manifest is
  // `sim.manifests[udid]`. `faults` adds the simulator's fault keys (read_stalls…),
  // or is a function of the manifests that answers them.
  // `listen` is the multiplexer's address, a free loopback port unless given.
  manifests = {};

  static async start(phones, { listen = "tcp:127.0.0.1:0", faults = {} } = {}) {
    const sim = new SimPhone();
    sim.#folder = await mkdtemp(path.join(tmpdir(), "pixmoor-simphone-"));
    const scenario = {
      listen,
      work_dir: path.join(sim.#folder, "work"),
      control: path.join(sim.#folder, "control.json"),
      phones: [],
    };
    for (const phone of phones) {
      const files = path.join(sim.#folder, phone.udid);
      if (phone.library) {
        const { count = 6, seed = 1, syntheticBytes, empty } = phone.library;
        const args = [libraryTool, files, "--count", String(count), "--seed", String(seed)];
        if (syntheticBytes) args.push("--synthetic-bytes", String(syntheticBytes));
        if (empty) args.push("--empty");
        await promisify(execFile)("python3", args);
        sim.manifests[phone.udid] = JSON.parse(await readFile(`${files}.manifest.json`, "utf8"));
        if (syntheticBytes) {
          const served = JSON.parse(await readFile(`${files}.synthetic.json`, "utf8"));
          scenario.synthetic = { ...scenario.synthetic, ...served };
        }
      } else {
        await mkdir(path.join(files, "PhotoData"), { recursive: true });
        await copyFile(photosFixture, path.join(files, "PhotoData/Photos.sqlite"));
      }
      scenario.phones.push({
        udid: phone.udid,
        attachments: phone.attachments ?? [usb()],
        afc_root: files,
        // EC keys are made in milliseconds; RSA would slow every start.
        pairing: { key_type: "ec", ...phone.pairing },
        values: phone.values ?? {},
        domains: phone.domains ?? {},
      });
    }
    Object.assign(scenario, typeof faults === "function" ? faults(sim.manifests) : faults);
    await sim.control({});
    const scenarioPath = path.join(sim.#folder, "scenario.json");
    await writeFile(scenarioPath, JSON.stringify(scenario));
    sim.#child = spawn("python3", [simulator, "--scenario", scenarioPath, "--print-address"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const lines = readline.createInterface({ input: sim.#child.stdout });
    sim.address = await new Promise((resolve, reject) => {
      lines.once("line", resolve);
      sim.#child.once("exit", () => reject(new Error("the simulated phone did not start")));
    });
    return sim;
  }

  // The world the simulator sees from now on, replaced in one rename.
  async control(control) {
    const file = path.join(this.#folder, "control.json");
    await writeFile(`${file}.next`, JSON.stringify(control));
    await rename(`${file}.next`, file);
  }

  // A phone's attachments; [] unplugs it.
  attach(udid, attachments) {
    return this.control({ attachments: { [udid]: attachments } });
  }

  get env() {
    return { PIXMOOR_MUX_ADDRESS: this.address };
  }

  async stop() {
    if (this.#child.exitCode === null) {
      const exited = new Promise((resolve) => this.#child.once("exit", resolve));
      this.#child.stdin.end();
      await exited;
    }
    await rm(this.#folder, { recursive: true, force: true });
  }
}
