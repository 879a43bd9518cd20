#!/usr/bin/env python3
"""An HTTP/2-over-TLS server on 127.0.0.1 for the client's tests: the in-process fake speaks
HTTP/1.1 only, and some faults appear only over HTTP/2.

Usage: h2_server.py CERT KEY
Prints the port it listens on as one line, then serves until its standard input closes.

GET /headers/N answers 200 with N bytes of header field values (in fields of 1000 bytes,
"x-filler-1" and on) and the body "done"; GET /bare/N the same header fields on a HEADERS frame
that ends the stream (no body). GET /slow/MS answers 200 after MS milliseconds (at most 5000)
without holding up the other streams, with "x-connection" (the number of its connection, from 1,
in the order they were accepted), "x-open-streams" (the requests of its connection unanswered
when it arrived, itself included) and "x-connections" (how many the server has accepted).
Anything else answers 404.
"""
import os
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events

FIELD_BYTES = 1000
MAX_DELAY_MS = 5000

accepted_lock = threading.Lock()
accepted = 0


def filler_headers(total):
    headers = []
    index = 1
    while total > 0:
        size = min(FIELD_BYTES, total)
        headers.append(("x-filler-%d" % index, "f" * size))
        total -= size
        index += 1
    return headers


def answer_slow(conn, stream_id, number, open_streams):
    with accepted_lock:
        connections = accepted
    conn.send_headers(stream_id, [(":status", "200"), ("content-length", "4"),
                                  ("x-connection", str(number)),
                                  ("x-open-streams", str(open_streams)),
                                  ("x-connections", str(connections))])
    conn.send_data(stream_id, b"done", end_stream=True)


def answer(conn, stream_id, path):
    parts = path.split("/")
    if len(parts) == 3 and parts[1] == "headers" and parts[2].isdigit():
        body = b"done"
        headers = [(":status", "200"), ("content-length", str(len(body)))]
        headers += filler_headers(int(parts[2]))
        conn.send_headers(stream_id, headers)
        conn.send_data(stream_id, body, end_stream=True)
    elif len(parts) == 3 and parts[1] == "bare" and parts[2].isdigit():
        headers = [(":status", "200"), ("content-length", "0")]
        headers += filler_headers(int(parts[2]))
        conn.send_headers(stream_id, headers, end_stream=True)
    else:
        conn.send_headers(stream_id, [(":status", "404"), ("content-length", "0")],
                          end_stream=True)


def serve(sock, number):
    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=config)
    # The connection is shared with the timers of slow answers.
    lock = threading.Lock()
    with lock:
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
    paths = {}
    unanswered = set()

    def later(stream_id, open_streams):
        try:
            with lock:
                unanswered.discard(stream_id)
                answer_slow(conn, stream_id, number, open_streams)
                sock.sendall(conn.data_to_send())
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError,
                h2.exceptions.StreamClosedError):
            pass

    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            with lock:
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers).get(":path", "")
                    elif isinstance(event, h2.events.StreamEnded):
                        path = paths.pop(event.stream_id, "")
                        parts = path.split("/")
                        if len(parts) == 3 and parts[1] == "slow" and parts[2].isdigit():
                            unanswered.add(event.stream_id)
                            delay = min(int(parts[2]), MAX_DELAY_MS) / 1000
                            timer = threading.Timer(delay, later,
                                                    (event.stream_id, len(unanswered)))
                            timer.daemon = True
                            timer.start()
                        else:
                            answer(conn, event.stream_id, path)
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        sock.sendall(conn.data_to_send())
                        return
                sock.sendall(conn.data_to_send())
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        return
    finally:
        with lock:
            sock.close()


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def accept_loop():
        global accepted
        while True:
            try:
                raw, _ = listener.accept()
                tls = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                continue
            with accepted_lock:
                accepted += 1
                number = accepted
            threading.Thread(target=serve, args=(tls, number), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    # The test holds our standard input open for as long as it needs us: no process is left
    # behind however the test ends.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
