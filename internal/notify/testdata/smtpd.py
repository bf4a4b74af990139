#!/usr/bin/env python3
"""A small SMTP server on loopback for the mailer's tests.

It serves one connection after another, prints "PORT <n>" once it listens, and after every
message it receives rewrites the transcript file: a JSON list with one object per delivered
message (whether the session was encrypted, the mechanism and credentials it authenticated
with, the envelope and the data as received, dot-stuffing undone).
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["none", "tls", "starttls", "hang"], default="none")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--auth", default="", help="offered mechanisms, e.g. 'PLAIN LOGIN'")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--transcript", required=True)
    ap.add_argument("--data-delay", type=float, default=0,
                    help="seconds to wait before acknowledging the message data")
    args = ap.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    messages = []
    held = []
    while True:
        conn, _ = srv.accept()
        if args.mode == "hang":
            held.append(conn)  # never greet
            continue
        try:
            session(conn, ctx, args, messages)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()


def session(conn, ctx, args, messages):
    tls = False
    if args.mode == "tls":
        conn = ctx.wrap_socket(conn, server_side=True)
        tls = True
    f = conn.makefile("rb")

    def send(line):
        conn.sendall(line.encode() + b"\r\n")

    def readline():
        line = f.readline()
        if not line:
            raise ValueError("closed")
        return line.rstrip(b"\r\n").decode()

    send("220 test.local ESMTP ready")
    rec = {"tls": False, "mech": "", "user": "", "password": "", "from": "", "to": [], "hello": ""}
    while True:
        line = readline()
        verb = line.split(" ", 1)[0].upper()
        if verb in ("EHLO", "HELO"):
            rec["hello"] = line.split(" ", 1)[1] if " " in line else ""
            ext = ["250-test.local", "250-8BITMIME"]
            if args.mode == "starttls" and not tls:
                ext.append("250-STARTTLS")
            if args.auth:
                ext.append("250-AUTH " + args.auth)
            ext.append("250 SIZE 1000000")
            for e in ext:
                send(e)
        elif verb == "STARTTLS":
            send("220 go ahead")
            conn = ctx.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
            tls = True
        elif verb == "AUTH":
            parts = line.split(" ")
            mech = parts[1].upper()
            if mech == "PLAIN":
                if len(parts) > 2:
                    raw = parts[2]
                else:
                    send("334 ")
                    raw = readline()
                _, user, password = base64.b64decode(raw).decode().split("\0")
            elif mech == "LOGIN":
                send("334 VXNlcm5hbWU6")
                user = base64.b64decode(readline()).decode()
                send("334 UGFzc3dvcmQ6")
                password = base64.b64decode(readline()).decode()
            else:
                send("504 unrecognised mechanism")
                continue
            rec.update(mech=mech, user=user, password=password, tls=tls)
            if user == args.user and password == args.password:
                send("235 2.7.0 Authentication successful")
            else:
                send("535 5.7.8 Authentication credentials invalid")
        elif verb == "MAIL":
            rec["from"] = line[len("MAIL FROM:"):]
            send("250 ok")
        elif verb == "RCPT":
            rec["to"].append(line[len("RCPT TO:"):])
            send("250 ok")
        elif verb == "DATA":
            send("354 end with .")
            data = []
            while True:
                raw = f.readline()
                if not raw:
                    raise ValueError("closed")
                if raw == b".\r\n":
                    break
                if raw.startswith(b"."):
                    raw = raw[1:]
                data.append(raw.decode())
            rec["data"] = "".join(data)
            rec["tls"] = rec["tls"] or tls
            messages.append(dict(rec))
            tmp = args.transcript + ".tmp"
            with open(tmp, "w") as out:
                json.dump(messages, out)
            os.rename(tmp, args.transcript)
            time.sleep(args.data_delay)
            send("250 queued")
        elif verb == "QUIT":
            send("221 bye")
            return
        else:
            send("502 unknown command")


if __name__ == "__main__":
    sys.exit(main())
