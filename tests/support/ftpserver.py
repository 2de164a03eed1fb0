"""A small anonymous FTP server for the update tests (pyftpdlib).

Serves --root read-only on 127.0.0.1 at a free port and writes the port to
--port-file once it listens. Every connection and command is appended to
--log, so a test can see what the server was asked. Faults on demand:

  --listing FILE    answer LIST with the bytes of FILE instead of the
                    directory's real listing (odd formats, long names)
  --refuse-retr     answer every RETR with 550
  --drop-after N    send N bytes of a retrieved file, then end the server
                    process, dropping every connection
  --stall-after N   send N bytes of a retrieved archive (.zip), then stop
                    answering anything, holding every connection open
"""

import argparse
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FileProducer, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--listing")
    ap.add_argument("--refuse-retr", action="store_true")
    ap.add_argument("--drop-after", type=int, default=-1)
    ap.add_argument("--stall-after", type=int, default=-1)
    args = ap.parse_args()

    log = open(args.log, "a", buffering=1, encoding="utf-8", errors="replace")

    class DroppingProducer(FileProducer):
        sent = 0

        def more(self):
            if self.sent >= args.drop_after:
                log.write("DROP\n")
                log.flush()
                os._exit(0)
            data = self.file.read(args.drop_after - self.sent)
            self.sent += len(data)
            return data

    class StallingProducer(FileProducer):
        sent = 0

        def more(self):
            if self.sent >= args.stall_after:
                log.write("STALL\n")
                log.flush()
                while True:  # the whole server holds; the test ends it
                    time.sleep(3600)
            data = self.file.read(args.stall_after - self.sent)
            self.sent += len(data)
            return data

    class Handler(FTPHandler):
        use_sendfile = False

        def on_connect(self):
            log.write("CONNECT\n")

        def pre_process_command(self, line, cmd, arg):
            log.write(line + "\n")
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_LIST(self, path):
            if not args.listing:
                return FTPHandler.ftp_LIST(self, path)
            with open(args.listing, "rb") as f:
                data = f.read()
            self.push_dtp_data(data, isproducer=False, cmd="LIST")
            return path

        def ftp_RETR(self, file):
            if args.refuse_retr:
                self.respond("550 Access denied.")
                return None
            stall = args.stall_after >= 0 and file.lower().endswith(".zip")
            if args.drop_after < 0 and not stall:
                return FTPHandler.ftp_RETR(self, file)
            try:
                fd = self.fs.open(file, "rb")
            except OSError as err:
                self.respond("550 %s." % err.strerror)
                return None
            producer = StallingProducer if stall else DroppingProducer
            self.push_dtp_data(producer(fd, self._current_type),
                               isproducer=True, file=fd, cmd="RETR")
            return file

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root, perm="elr")
    Handler.authorizer = authorizer
    Handler.passive_ports = None

    # Ends with the test that started it, even when that test crashed.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    import logging
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    main()
