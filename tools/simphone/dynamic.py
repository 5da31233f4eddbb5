"""python3 tools/simphone/dynamic.py --scenario FILE.json [--listen ADDRESS] [--print-address]

The simulated phone with what the phone-health tests add to it, kept apart from the
simulator itself:

- "control": path of a JSON file read again before every multiplexer request, so a
  test can change the world while the client runs. Keys (all optional):
    "attachments": {udid: [attachment, ...]}   replaces a phone's attachments
                                               ([] unplugs it everywhere)
    "trusted": {udid: bool}                    whether its pairing record is given
    "unreachable": [device_id, ...]            listed, but Connect answers 3
    "stalls": {key: seconds}                   as the scenario's "stalls" below
- "stalls": {key: seconds} delays the reply to a request; a long delay is a hang.
  Keys: "mux:ListDevices", "mux:ReadPairRecord", "mux:Connect",
  "lockdown:GetValue:<Key or Domain>", "lockdown:StartSession", "lockdown:StartService",
  "afc:GetFileInfo:<path>", "afc:FileOpen:<path>", "afc:FileRead:<path>".
- per phone "values_before_session": {key: value} answers GetValue before the TLS
  session with these values instead ({"Error": text} for a refusal).
- per phone "refuse_lockdown": true makes every lockdown connection fail (Connect 3).
- "read_faults": {path: n} (also in "control") answers the first n FileRead requests on
  that path, counted over all connections, with status 1 (a read error).
- "read_stalls": {path: {"read": k, "seconds": s}} delays the k-th FileRead on that path
  (counted from 1 over all connections) by s seconds, once.
- "vanish_after_info": [path, ...] removes the file from the phone once its GetFileInfo
  was answered: later opens answer "not found", as for a photo deleted mid-backup.
- "synthetic": {path: {"size": n, "seed": s}} serves a generated file of n bytes at the
  path without any file on disk (library.py --synthetic-bytes writes this map).
- "endless": {path: n} is a lying phone: the file information of the path declares n
  bytes, and every FileRead answers with as many bytes as were asked for, forever.
"""

import importlib.util
import json
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import library  # noqa: E402
import simphone  # noqa: E402

AFC_NAMES = {simphone.AFC_GET_FILE_INFO: "GetFileInfo", simphone.AFC_FILE_OPEN: "FileOpen",
             simphone.AFC_FILE_READ: "FileRead"}


def _control(simulator):
    path = simulator.scenario.get("control")
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _stall(simulator, key):
    seconds = {**simulator.scenario.get("stalls", {}), **_control(simulator).get("stalls", {})}.get(key)
    if seconds:
        simulator.log.write("stall", key=key, seconds=seconds)
        time.sleep(seconds)


def _apply_control(simulator):
    control = _control(simulator)
    for phone in simulator.phones:
        if not hasattr(phone, "initial_attachments"):
            phone.initial_attachments = phone.attachments
            phone.initial_paired = phone.paired
        phone.attachments = control.get("attachments", {}).get(phone.udid, phone.initial_attachments)
        phone.paired = control.get("trusted", {}).get(phone.udid, phone.initial_paired)
    return control


class SyntheticFile:
    """An open generated file, read like a real one."""

    def __init__(self, name, size, seed):
        self.name = name
        self.size = size
        self.block = library.synthetic_block(seed)
        self.offset = 0

    def read(self, count):
        count = max(0, min(count, self.size - self.offset))
        data = library.synthetic_bytes(self.block, self.offset, count)
        self.offset += count
        return data

    def close(self):
        pass


def _faults(simulator):
    if not hasattr(simulator, "fault_state"):
        simulator.fault_state = {"reads": {}, "vanished": set(), "lock": threading.Lock()}
    return simulator.fault_state


ENDLESS = 1 << 62


def _served_entry(simulator, path):
    """A generated file for the path: its declared size, served size and seed."""
    declared = simulator.scenario.get("endless", {}).get(path)
    if declared is not None:
        return {"declared": declared, "size": ENDLESS, "seed": 7}
    entry = simulator.scenario.get("synthetic", {}).get(path)
    return None if entry is None else {"declared": entry["size"], **entry}


def _synthetic_info(self, path):
    entry = _served_entry(self.simulator, path)
    if entry is None:
        return None
    size = entry["declared"]
    pairs = [("st_size", size), ("st_blocks", (size + 511) // 512), ("st_nlink", 1),
             ("st_ifmt", "S_IFREG"), ("st_mtime", 0), ("st_birthtime", 0)]
    return b"".join(str(k).encode() + b"\0" + str(v).encode() + b"\0" for k, v in pairs)


def _file_fault(self, operation, path, header_payload):
    """The reply of an injected fault, or None to answer normally."""
    simulator = self.simulator
    faults = _faults(simulator)
    text = path.decode("utf-8", "replace")
    if operation == simphone.AFC_GET_FILE_INFO:
        if text in faults["vanished"]:
            return lambda: self._status(simphone.AFC_NOT_FOUND)
        info = _synthetic_info(self, text)
        if info is not None:
            return lambda: self._send(simphone.AFC_DATA, b"", info)
        if text in simulator.scenario.get("vanish_after_info", []):
            with faults["lock"]:
                faults["vanished"].add(text)
        return None
    if operation == simphone.AFC_FILE_OPEN:
        simulator.log.write("file_open", path=text)
        if text in faults["vanished"]:
            return lambda: self._status(simphone.AFC_NOT_FOUND)
        entry = _served_entry(simulator, text)
        if entry is None:
            return None

        def open_synthetic():
            fd = self.next_fd
            self.next_fd += 1
            self.files[fd] = SyntheticFile(os.path.join(self.phone.afc_root, text.lstrip("/")),
                                           entry["size"], entry["seed"])
            self._send(simphone.AFC_FILE_OPEN_RESULT, struct.pack("<Q", fd))
        return open_synthetic
    if operation == simphone.AFC_FILE_READ:
        with faults["lock"]:
            count = faults["reads"].get(text, 0) + 1
            faults["reads"][text] = count
        failing = {**simulator.scenario.get("read_faults", {}), **_control(simulator).get("read_faults", {})}
        if count <= failing.get(text, 0):
            simulator.log.write("read_fault", path=text, read=count)
            return lambda: self._status(1)
        stall = simulator.scenario.get("read_stalls", {}).get(text)
        if stall and stall["read"] == count:
            simulator.log.write("read_stall", path=text, read=count, seconds=stall["seconds"])
            time.sleep(stall["seconds"])
    return None


def install():
    base_device_list = simphone.Simulator._device_list
    base_phone_by_udid = simphone.Simulator._phone_by_udid
    base_connect = simphone.Simulator._connect
    base_lockdown_answer = simphone.Lockdown._answer
    base_get_value = simphone.Lockdown._get_value
    base_afc_answer = simphone.Afc._answer

    def device_list(self):
        _apply_control(self)
        _stall(self, "mux:ListDevices")
        return base_device_list(self)

    def phone_by_udid(self, udid):  # only ReadPairRecord asks by UDID
        _apply_control(self)
        _stall(self, "mux:ReadPairRecord")
        return base_phone_by_udid(self, udid)

    def connect(self, sock, tag, request):
        control = _apply_control(self)
        _stall(self, "mux:Connect")
        device_id = request.get("DeviceID")
        phone = self._phone_by_device_id(device_id)
        number = request.get("PortNumber", 0)
        port = ((number & 0xFF) << 8) | (number >> 8)
        refused = device_id in control.get("unreachable", []) or (
            phone is not None and port == simphone.LOCKDOWN_PORT and phone.config.get("refuse_lockdown"))
        if refused:
            self.log.write("mux_connect_refused", device_id=device_id, port=port)
            self._mux_reply(sock, tag, {"MessageType": "Result", "Number": 3})
            return False
        return base_connect(self, sock, tag, request)

    def lockdown_answer(self, request):
        kind = request.get("Request")
        detail = request.get("Key") or request.get("Domain") or ""
        _stall(self.simulator, "lockdown:%s:%s" % (kind, detail) if kind == "GetValue" else "lockdown:%s" % kind)
        return base_lockdown_answer(self, request)

    def get_value(self, request):
        before = simphone.from_json(self.phone.config.get("values_before_session", {}))
        key = request.get("Key")
        if not self.secure and key in before:
            value = before[key]
            if isinstance(value, dict) and "Error" in value:
                return {**value, "Request": "GetValue"}
            return {"Key": key, "Request": "GetValue", "Value": value}
        return base_get_value(self, request)

    def afc_answer(self, operation, header_payload):
        name = AFC_NAMES.get(operation)
        if name:
            if operation == simphone.AFC_FILE_OPEN:
                path = header_payload[8:]
            elif operation == simphone.AFC_FILE_READ:
                fd = struct.unpack("<Q", header_payload[:8])[0] if len(header_payload) >= 8 else -1
                handle = self.files.get(fd)
                path = os.path.relpath(handle.name, self.phone.afc_root).encode() if handle else b""
                path = b"/" + path
            else:
                path = header_payload
            _stall(self.simulator, "afc:%s:%s" % (name, path.decode("utf-8", "replace")))
            fault = _file_fault(self, operation, path, header_payload)
            if fault is not None:
                return fault()
        return base_afc_answer(self, operation, header_payload)

    simphone.Simulator._device_list = device_list
    simphone.Simulator._phone_by_udid = phone_by_udid
    simphone.Simulator._connect = connect
    simphone.Lockdown._answer = lockdown_answer
    simphone.Lockdown._get_value = get_value
    simphone.Afc._answer = afc_answer


if __name__ == "__main__":
    install()
    spec = importlib.util.spec_from_file_location("simphone_main", os.path.join(HERE, "__main__.py"))
    main = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(main)
    main.main()
