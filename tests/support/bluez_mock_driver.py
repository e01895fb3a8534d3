#!/usr/bin/python3
"""A private D-Bus system bus with python3-dbusmock's BlueZ template on it, for the link's tests.

Usage: bluez_mock_driver.py SCRATCH_DIR

Starts its own dbus-daemon (socket in SCRATCH_DIR) and `python3 -m dbusmock --template bluez5`
on it, prints "ready ADDRESS" (or "skip REASON" when dbus-daemon or dbusmock is missing) and then
reads one command per line from standard input, answering each with one line "ok [VALUE]" or
"err MESSAGE". Both child processes end with the driver: at "quit", at the end of its input, or
when its parent dies.

Commands (ADDRESS is a device address like AA:BB:CC:DD:EE:01):
  adapter                      add adapter hci0 (powered)
  device ADDRESS NAME MFR UUIDS [RSSI]
                               a device that advertises: MFR the manufacturer field in hex
                               (company identifier first, little-endian) or "-" for none,
                               UUIDS comma-separated or "-"
  gatt ADDRESS                 the recorder's GATT objects below the device
  stream ADDRESS HEX...        emit these values of the data characteristic (while notifying);
                               answers the number emitted
  stream-file ADDRESS FILE FIRST COUNT BATCH PAUSE_MS
                               the same from a record file's 64-byte frames, BATCH at a time
  wait-notifying ADDRESS SECONDS
  drop ADDRESS                 the link drops (as BlueZ reports a lost connection)
  away ADDRESS on|off          while on, connection attempts time out
  refuse ADDRESS on|off        while on, connection attempts are refused
  power on|off                 the adapter's Powered (off also drops every connection)
  calls ADDRESS|adapter METHOD how many times METHOD was called on the device (or the
                               adapter), and the arguments of the last call
  quit
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MOCK_IFACE = 'org.freedesktop.DBus.Mock'
TEST_IFACE = 'org.zq.Test'
PROPS = 'org.freedesktop.DBus.Properties'
DEV = 'org.bluez.Device1'
CHAR = 'org.bluez.GattCharacteristic1'
ADAPTER_PATH = '/org/bluez/hci0'
RECORDER_SERVICE = '00000010-7a51-4b28-9e3c-5d1f6a2b8c47'
DATA_CHAR = '00000011-7a51-4b28-9e3c-5d1f6a2b8c47'
CONTROL_CHAR = '00000012-7a51-4b28-9e3c-5d1f6a2b8c47'


def die_with_parent():
    try:
        ctypes.CDLL('libc.so.6', use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def say(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def start_bus(scratch):
    conf = os.path.join(scratch, 'bus.conf')
    # A socket path must stay short (108 bytes): its own directory under /tmp, not the scratch one.
    sockdir = tempfile.mkdtemp(prefix='zqbus-', dir='/tmp')
    sock = os.path.join(sockdir, 'socket')
    with open(conf, 'w', encoding='utf-8') as f:
        f.write(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={sock}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
''')
    daemon = subprocess.Popen([shutil.which('dbus-daemon'), '--config-file=' + conf, '--nofork', '--print-address'],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    address = daemon.stdout.readline().decode().strip()
    return daemon, address, sockdir


class Mock:
    def __init__(self, bus):
        import dbus  # noqa: F401 (checked by the caller)
        self.dbus = dbus
        self.bus = bus
        self.root = bus.get_object('org.bluez', '/')

    def obj(self, path):
        return self.bus.get_object('org.bluez', path)

    @staticmethod
    def device_path(address):
        return ADAPTER_PATH + '/dev_' + address.replace(':', '_').upper()

    def emit_added(self, path, props):
        self.root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                             [self.dbus.ObjectPath(path), props], dbus_interface=MOCK_IFACE)

    def adapter(self):
        self.root.AddAdapter('hci0', 'zq-test', dbus_interface='org.bluez.Mock')

    def device(self, address, name, mfr, uuids, rssi):
        dbus = self.dbus
        path = self.device_path(address)
        manufacturer = dbus.Dictionary({}, signature='qv')
        if mfr != '-':
            raw = bytes.fromhex(mfr)
            company = raw[0] | (raw[1] << 8)
            manufacturer[dbus.UInt16(company)] = dbus.Array([dbus.Byte(b) for b in raw[2:]], signature='y',
                                                            variant_level=1)
        props = {
            'Address': dbus.String(address, variant_level=1),
            'AddressType': dbus.String('random', variant_level=1),
            'Name': dbus.String(name, variant_level=1),
            'Alias': dbus.String(name, variant_level=1),
            'Adapter': dbus.ObjectPath(ADAPTER_PATH, variant_level=1),
            'UUIDs': dbus.Array([] if uuids == '-' else uuids.split(','), signature='s', variant_level=1),
            'Paired': dbus.Boolean(False, variant_level=1),
            'Connected': dbus.Boolean(False, variant_level=1),
            'ServicesResolved': dbus.Boolean(False, variant_level=1),
            'Trusted': dbus.Boolean(False, variant_level=1),
            'Blocked': dbus.Boolean(False, variant_level=1),
            'RSSI': dbus.Int16(rssi, variant_level=1),
            'ManufacturerData': dbus.Dictionary(manufacturer, signature='qv', variant_level=1),
        }
        set_connected = '''
def zq_set(obj, iface, values):
    for k, v in values.items():
        obj.props[iface][k] = v
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [iface, values, []])
'''
        drop = set_connected + '''
d = self.props['org.bluez.Device1']
if d['Connected']:
    for p, o in list(objects.items()):
        if p.startswith(self.path + '/') and 'org.bluez.GattCharacteristic1' in o.props:
            o.props['org.bluez.GattCharacteristic1']['Notifying'] = dbus.Boolean(False, variant_level=1)
    zq_set(self, 'org.bluez.Device1', {'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    zq_set(self, 'org.bluez.Device1', {'Connected': dbus.Boolean(False, variant_level=1)})
'''
        connect = set_connected + '''
d = self.props['org.bluez.Device1']
if getattr(self, 'zq_refuse', False):
    raise dbus.exceptions.DBusException('Connection refused', name='org.bluez.Error.Failed')
if getattr(self, 'zq_away', False):
    raise dbus.exceptions.DBusException('le-connection-abort-by-local', name='org.bluez.Error.Failed')
if not objects[str(d['Adapter'])].props['org.bluez.Adapter1']['Powered']:
    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
if d['Connected']:
    raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
zq_set(self, 'org.bluez.Device1', {'Connected': dbus.Boolean(True, variant_level=1)})
zq_set(self, 'org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
'''
        disconnect = drop.replace("if d['Connected']:", "if not d['Connected']:\n"
                                  "    raise dbus.exceptions.DBusException('Not Connected', "
                                  "name='org.bluez.Error.NotConnected')\nif True:")
        self.root.AddObject(path, DEV, props, [
            ('Connect', '', '', connect),
            ('Disconnect', '', '', disconnect),
        ], dbus_interface=MOCK_IFACE)
        o = self.obj(path)
        o.AddMethod(TEST_IFACE, 'Drop', '', '', drop, dbus_interface=MOCK_IFACE)
        o.AddMethod(TEST_IFACE, 'SetAway', 'b', '', 'self.zq_away = bool(args[0])', dbus_interface=MOCK_IFACE)
        o.AddMethod(TEST_IFACE, 'SetRefuse', 'b', '', 'self.zq_refuse = bool(args[0])', dbus_interface=MOCK_IFACE)
        self.emit_added(path, {DEV: props})

    def gatt(self, address):
        dbus = self.dbus
        dev = self.device_path(address)
        notify = '''
self.props['org.bluez.GattCharacteristic1']['Notifying'] = dbus.Boolean(args_on, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                ['org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(args_on, variant_level=1)}, []])
'''
        stream = '''
ret = 0
if self.props['org.bluez.GattCharacteristic1']['Notifying']:
    for v in args[0]:
        value = dbus.Array(v, signature='y', variant_level=1)
        self.props['org.bluez.GattCharacteristic1']['Value'] = value
        self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                        ['org.bluez.GattCharacteristic1', {'Value': value}, []])
        ret += 1
'''

        def service(path, uuid):
            props = {'UUID': dbus.String(uuid, variant_level=1), 'Device': dbus.ObjectPath(dev, variant_level=1),
                     'Primary': dbus.Boolean(True, variant_level=1)}
            self.root.AddObject(path, 'org.bluez.GattService1', props, [], dbus_interface=MOCK_IFACE)
            self.emit_added(path, {'org.bluez.GattService1': props})

        def characteristic(path, service_path, uuid, flags):
            props = {'UUID': dbus.String(uuid, variant_level=1),
                     'Service': dbus.ObjectPath(service_path, variant_level=1),
                     'Value': dbus.Array([], signature='y', variant_level=1),
                     'Notifying': dbus.Boolean(False, variant_level=1),
                     'Flags': dbus.Array(flags, signature='s', variant_level=1)}
            self.root.AddObject(path, CHAR, props, [
                ('StartNotify', '', '', notify.replace('args_on', 'True')),
                ('StopNotify', '', '', notify.replace('args_on', 'False')),
                ('ReadValue', 'a{sv}', 'ay', "ret = self.props['org.bluez.GattCharacteristic1']['Value']"),
            ], dbus_interface=MOCK_IFACE)
            self.obj(path).AddMethod(TEST_IFACE, 'Stream', 'aay', 'u', stream, dbus_interface=MOCK_IFACE)
            self.emit_added(path, {CHAR: props})

        def descriptor(path, char_path, uuid):
            props = {'UUID': dbus.String(uuid, variant_level=1),
                     'Characteristic': dbus.ObjectPath(char_path, variant_level=1)}
            self.root.AddObject(path, 'org.bluez.GattDescriptor1', props, [], dbus_interface=MOCK_IFACE)
            self.emit_added(path, {'org.bluez.GattDescriptor1': props})

        info = dev + '/service0001'
        service(info, '0000180a-0000-1000-8000-00805f9b34fb')
        characteristic(info + '/char0002', info, '00002a29-0000-1000-8000-00805f9b34fb', ['read'])
        rec = dev + '/service000a'
        service(rec, RECORDER_SERVICE)
        characteristic(rec + '/char000b', rec, CONTROL_CHAR, ['write'])
        characteristic(rec + '/char000d', rec, DATA_CHAR, ['notify'])
        descriptor(rec + '/char000d/desc000f', rec + '/char000d', '00002902-0000-1000-8000-00805f9b34fb')

    def data_char(self, address):
        return self.obj(self.device_path(address) + '/service000a/char000d')

    def stream(self, address, values):
        arg = self.dbus.Array([self.dbus.ByteArray(v) for v in values], signature='ay')
        return int(self.data_char(address).Stream(arg, dbus_interface=TEST_IFACE))

    def notifying(self, address):
        return bool(self.data_char(address).Get(CHAR, 'Notifying', dbus_interface=PROPS))

    def power(self, on):
        self.obj(ADAPTER_PATH).Set('org.bluez.Adapter1', 'Powered', self.dbus.Boolean(on, variant_level=1),
                                   dbus_interface=PROPS)
        if not on:
            for path in self.root.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager'):
                if str(path).startswith(ADAPTER_PATH + '/dev_') and '/service' not in str(path):
                    self.obj(path).Drop(dbus_interface=TEST_IFACE)


def main():
    die_with_parent()
    scratch = sys.argv[1]
    if not shutil.which('dbus-daemon'):
        say('skip dbus-daemon is not installed')
        return
    try:
        import dbus  # noqa: F401
        import dbusmock  # noqa: F401
    except ImportError as e:
        say(f'skip python3-dbusmock is not installed ({e})')
        return
    import dbus
    daemon, address, sockdir = start_bus(scratch)
    if not address:
        say('err dbus-daemon did not start')
        shutil.rmtree(sockdir, ignore_errors=True)
        return
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    log = open(os.path.join(scratch, 'mock.log'), 'wb')
    mock_proc = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--template', 'bluez5'], env=env,
                                 stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        bus = dbus.bus.BusConnection(address)
        deadline = time.time() + 15
        while not bus.name_has_owner('org.bluez'):
            if time.time() > deadline or mock_proc.poll() is not None:
                say('err the BlueZ mock did not start')
                return
            time.sleep(0.02)
        m = Mock(bus)
        say('ready ' + address)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            cmd, a = words[0], words[1:]
            try:
                if cmd == 'quit':
                    say('ok')
                    break
                if cmd == 'adapter':
                    m.adapter()
                    say('ok')
                elif cmd == 'device':
                    m.device(a[0], a[1], a[2], a[3], int(a[4]) if len(a) > 4 else -60)
                    say('ok')
                elif cmd == 'gatt':
                    m.gatt(a[0])
                    say('ok')
                elif cmd == 'stream':
                    say(f'ok {m.stream(a[0], [bytes.fromhex(h) for h in a[1:]])}')
                elif cmd == 'stream-file':
                    data = open(a[1], 'rb').read()
                    first, count, batch, pause = int(a[2]), int(a[3]), int(a[4]), int(a[5]) / 1000.0
                    frames = [data[i:i + 64] for i in range(64 * first, min(len(data), 64 * (first + count)), 64)]
                    sent = 0
                    for i in range(0, len(frames), batch):
                        sent += m.stream(a[0], frames[i:i + batch])
                        time.sleep(pause)
                    say(f'ok {sent}')
                elif cmd == 'wait-notifying':
                    deadline = time.time() + float(a[1])
                    while not m.notifying(a[0]) and time.time() < deadline:
                        time.sleep(0.005)
                    say('ok' if m.notifying(a[0]) else 'err not notifying')
                elif cmd == 'drop':
                    m.obj(m.device_path(a[0])).Drop(dbus_interface=TEST_IFACE)
                    say('ok')
                elif cmd in ('away', 'refuse'):
                    method = 'SetAway' if cmd == 'away' else 'SetRefuse'
                    getattr(m.obj(m.device_path(a[0])), method)(a[1] == 'on', dbus_interface=TEST_IFACE)
                    say('ok')
                elif cmd == 'power':
                    m.power(a[0] == 'on')
                    say('ok')
                elif cmd == 'calls':
                    path = ADAPTER_PATH if a[0] == 'adapter' else m.device_path(a[0])
                    calls = m.obj(path).GetMethodCalls(a[1], dbus_interface=MOCK_IFACE)
                    last = repr(calls[-1][1]).replace('\n', ' ') if calls else ''
                    say(f'ok {len(calls)} {last}')
                else:
                    say('err unknown command ' + cmd)
            except Exception as e:  # pylint: disable=broad-except
                say('err ' + str(e).replace('\n', ' '))
    finally:
        mock_proc.terminate()
        daemon.terminate()
        for p in (mock_proc, daemon):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(sockdir, ignore_errors=True)


if __name__ == '__main__':
    main()
