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
"""

import importlib.util
import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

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
