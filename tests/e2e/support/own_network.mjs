// The browser extension only knows the bridge's fixed ports, which another copy of the program on
// the same machine may hold. A test file that needs them runs itself again in a network namespace
// of its own (root: a new network namespace; anyone else: with a user namespace mapping them to
// root), with its own loopback brought up, and reports that run's result.
import { spawnSync } from "node:child_process";

// True inside the namespace, where the caller registers its tests; false in the first run, which
// only waits for the inner one and takes its exit code.
export function inOwnNetwork() {
  if (process.env.KIVO_OWN_NETWORK === "1") return true;
  const unshare = process.getuid() === 0 ? ["--net"] : ["--map-root-user", "--net"];
  const run = spawnSync(
    "unshare",
    [...unshare, "--kill-child", "--", "sh", "-c", 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"', "sh", process.execPath, ...process.execArgv, process.argv[1]],
    { stdio: "inherit", env: { ...process.env, KIVO_OWN_NETWORK: "1", KIVO_MAPPED_ROOT: process.getuid() === 0 ? "" : "1" } },
  );
  if (run.error) throw new Error("could not make a network namespace of its own (unshare): " + run.error.message);
  process.exitCode = run.status ?? 1;
  return false;
}

// Whether this run may act as another account of the machine (it is root outside any user namespace).
export function canActAsAnotherAccount() {
  return process.getuid() === 0 && process.env.KIVO_OWN_NETWORK === "1" && !process.env.KIVO_MAPPED_ROOT;
}
