#!/usr/bin/env python3
"""A local RFC 3161 timestamp server for the signing test.

    tsa_server.py FOLDER

FOLDER holds tsa.cnf, tsa.key and tsa.pem. Each POSTed request is answered
by `openssl ts -reply`. Prints the port it listens on (127.0.0.1) and serves
until it is killed.
"""
import http.server
import os
import subprocess
import sys
import tempfile

folder = os.path.abspath(sys.argv[1])


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as scratch:
            query_file = os.path.join(scratch, "query.tsq")
            reply_file = os.path.join(scratch, "reply.tsr")
            with open(query_file, "wb") as file:
                file.write(query)
            answered = subprocess.run(
                ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", query_file,
                 "-inkey", "tsa.key", "-signer", "tsa.pem", "-out", reply_file],
                cwd=folder, capture_output=True)
            if answered.returncode != 0:
                self.send_error(500, answered.stderr.decode(errors="replace"))
                return
            with open(reply_file, "rb") as file:
                reply = file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimestampHandler)
print(server.server_address[1], flush=True)
server.serve_forever()
