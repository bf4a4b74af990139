# The misbehaving and idle clients of bench.sh, over TLS to 127.0.0.1:
#
#   clients.py PORT idle ALPN N HOLD [PATH]   N connections, one request each (PATH, default
#                                             /hello; /events stays open and is read), then
#                                             idle for HOLD seconds but for a request every
#                                             40 s
#   clients.py PORT zerowin CONNS STREAMS HOLD  HTTP/2 streams of a static file with a window
#                                               of nothing: the client takes no byte
#   clients.py PORT nobody CONNS STREAMS HOLD   HTTP/2 POSTs whose body never comes
#
# Prints "ready" once every connection is set up.
import resource, socket, ssl, sys, time

port, mode = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(alpn):
  c = ssl.create_default_context()
  c.check_hostname = False
  c.verify_mode = ssl.CERT_NONE
  c.set_alpn_protocols([alpn])
  s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
  s.settimeout(60)
  return s


def frame(t, flags, sid, payload=b''):
  return len(payload).to_bytes(3, 'big') + bytes([t, flags]) + sid.to_bytes(4, 'big') + payload


def request(method, path, extra=b''):
  # :method GET (0x82) or POST (0x83), :scheme https, :path, :authority x
  return bytes([method, 0x87, 0x44, len(path)]) + path + bytes([0x41, 1, 0x78]) + extra


PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
socks = []
if mode == 'idle':
  import asyncio
  alpn, n, hold = sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
  path = (sys.argv[6] if len(sys.argv) > 6 else '/hello').encode()
  ctx = ssl.create_default_context()
  ctx.check_hostname = False
  ctx.verify_mode = ssl.CERT_NONE
  ctx.set_alpn_protocols([alpn])

  async def one(gate):
    async with gate:  # a few hundred handshakes at a time
      r, w = await asyncio.open_connection('127.0.0.1', port, ssl=ctx)
      got = b''
      if alpn == 'h2':
        w.write(PREFACE + frame(4, 0, 0) + frame(4, 1, 0) + frame(1, 5, 1, request(0x82, path)))
        # The HEADERS frame of stream 1 (END_HEADERS set) is the answer's start.
        while b'\x01\x04\x00\x00\x00\x01' not in got:
          got += await r.read(65536)
      else:
        w.write(b'GET ' + path + b' HTTP/1.1\r\nHost: x\r\n\r\n')
        while b'\r\n\r\n' not in got:
          got += await r.read(65536)
    return r, w

  async def drain(r):
    while await r.read(65536):
      pass

  async def main():
    gate = asyncio.Semaphore(200)
    conns = await asyncio.gather(*(one(gate) for _ in range(n)))
    print('ready', flush=True)
    readers = [asyncio.ensure_future(drain(r)) for r, _ in conns]
    # A request every 40 s keeps the connection inside the server's idle time-out, as a
    # page that polls would; an event stream needs none.
    end, sid = time.time() + hold, 3
    while time.time() < end:
      await asyncio.sleep(min(40, max(0, end - time.time())))
      if path == b'/events':
        continue
      for _, w in conns:
        if alpn == 'h2':
          w.write(frame(1, 5, sid, request(0x82, b'/hello')))
        else:
          w.write(b'GET /hello HTTP/1.1\r\nHost: x\r\n\r\n')
      sid += 2
    for f in readers:
      f.cancel()

  asyncio.run(main())
else:
  n, m, hold = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
  if mode == 'zerowin':
    settings = frame(4, 0, 0, (4).to_bytes(2, 'big') + (0).to_bytes(4, 'big'))
    one = lambda sid: frame(1, 5, sid, request(0x82, b'/static/file.txt'))
  else:
    settings = frame(4, 0, 0)
    # content-length: 100 (static table index 28), END_HEADERS without END_STREAM
    one = lambda sid: frame(1, 4, sid, request(0x83, b'/hello', bytes([0x5c, 3]) + b'100'))
  for i in range(n):
    s = connect('h2')
    s.sendall(PREFACE + settings + b''.join(one(1 + 2 * k) for k in range(m)))
    socks.append(s)
  print('ready', flush=True)
  time.sleep(hold)
