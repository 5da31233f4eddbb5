"""python3 tools/simphone --scenario FILE.json [--listen ADDRESS] [--print-address]

Runs until its standard input closes or it is terminated."""

import argparse
import json
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import simphone  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="simphone")
    parser.add_argument("--scenario", required=True, help="scenario JSON file")
    parser.add_argument("--listen", help="tcp:HOST:PORT or unix:PATH (default: the scenario's, else tcp:127.0.0.1:0)")
    parser.add_argument("--print-address", action="store_true", help="print the bound address on one line")
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    work_dir = scenario.get("work_dir") or tempfile.mkdtemp(prefix="simphone-")
    simulator = simphone.Simulator(scenario, work_dir)
    address = simulator.listen(args.listen or scenario.get("listen", "tcp:127.0.0.1:0"))
    signal.signal(signal.SIGTERM, lambda *_: (simulator.close(), os._exit(0)))
    if args.print_address:
        print(address, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    simulator.close()


if __name__ == "__main__":
    main()
