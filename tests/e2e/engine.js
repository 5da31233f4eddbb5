// The stand-in cloud downloader of tools/icloud-standin, installed as the
// program's "icloudpd" for one workspace.
import { existsSync } from "node:fs";
import { chmod, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const engine = fileURLToPath(new URL("../../tools/icloud-standin/icloudpd_standin.py", import.meta.url));

// The stand-in comes with the iCloud commands.
export const engineInTree = existsSync(engine);

const scenarioFile = (workspace) => path.join(workspace.dirs.root, "engine-scenario.json");

// What the stand-in plays from its next start on.
export const playEngine = (workspace, scenario) =>
  writeFile(scenarioFile(workspace), JSON.stringify({ username: "user@example.com", domain: "cn", ...scenario }));

// The stand-in as "icloudpd" first on the program's PATH, playing `scenario`;
// answers the environment the program needs to find it.
export async function installEngine(workspace, scenario) {
  const body = (await readFile(engine, "utf8")).replace(/^#!.*\n/, "");
  const file = path.join(workspace.dirs.bin, "icloudpd");
  await writeFile(file, `#!/usr/bin/python3\n${body}`);
  await chmod(file, 0o755);
  await playEngine(workspace, scenario);
  return {
    PIXMOOR_STANDIN_SCENARIO: scenarioFile(workspace),
    PIXMOOR_STANDIN_RECORD: path.join(workspace.dirs.root, "engine-record.jsonl"),
  };
}
