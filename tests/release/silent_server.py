#!/usr/bin/env python3
"""A server that takes connections and never answers, for the signing tests'
timestamp server that hangs.

    silent_server.py

Prints the port it listens on (127.0.0.1); the system accepts connections
into its queue, and nothing ever reads or answers them. Runs until it is killed.
"""
import signal
import socket

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
print(server.getsockname()[1], flush=True)
signal.pause()
