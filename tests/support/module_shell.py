#!/usr/bin/python3
"""The login shell of a Dante module, as far as the updater talks to it: login, uname, cat of the
web page, echo (with $?), netflash3 and netflash4. The netflash tools really fetch the image over
TFTP with a Debian client (curl for netflash3, atftp for netflash4), print a dot per chunk as the
bytes arrive, then check and "program" it, and leave their exit status in $?. A netflash3 whose
transfer fails prints the server's TFTP error (code and message, as curl learnt them) on one line
and returns to the prompt. Run as the login program of busybox telnetd; every line read is appended
to --log as it arrives."""
import argparse
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse

PLATFORMS = {
    "brooklyn2": ("Linux dante 2.6.37 #1 Mon Jan 1 00:00:00 UTC 2018 ABKLYN2-Microblaze GNU/Linux",
                  "/usr/home/htdocs/index.html"),
    "armv7": ("Linux dante 4.14.98 #1 SMP PREEMPT Mon Jan 1 00:00:00 UTC 2018 armv7l GNU/Linux",
              "/usr/local/etc/www/index.html"),
    "skye": ("Linux dante 4.9.0 #1 Mon Jan 1 00:00:00 UTC 2018 SKYE-Microblaze GNU/Linux",
             "/usr/local/etc/www/index.html"),
    "unknown": ("Linux dante 5.10.0 #1 SMP x86_64 GNU/Linux", "/usr/local/etc/www/index.html"),
}

args = None
lines = queue.Queue()
client = None  # the TFTP client of a running netflash
status = 0  # exit status of the last command, for $?


echo = ""  # the echo of the last input line, written together with the answer to it
held = None  # output kept back for one write (--burst), or None


def out(text):
    global echo, held
    if held is not None:
        held += text
        return
    os.write(1, (echo + text).encode("latin-1"))
    echo = ""


def hold(always=False):
    """Keeps the following output back until release() writes it in one piece (with --burst, or
    always)."""
    global held
    if (args.burst or always) and held is None:
        held = ""


def release():
    global held
    if held is not None:
        text, held = held, None
        out(text)


def reader():
    """Reads input lines the moment they arrive (also while a tool runs), logs them, ends on exit."""
    stdin = sys.stdin.buffer.raw
    pending = b""
    while True:
        chunk = stdin.read(1024)
        if not chunk:
            os._exit(0)
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if args.log:
                with open(args.log, "ab") as log:
                    log.write(line + b"\n")
            if line.strip() == b"exit":
                if client is not None:
                    client.kill()
                os._exit(0)
            lines.put(line.decode("latin-1"))


def read_line(echoed=True):
    """The next input line. Like the module's line editor, the shell echoes it itself, in one write
    with the first answer, rather than leaving it to the terminal."""
    global echo
    line = lines.get()
    echo = line + "\r\n" if echoed else ""
    return line


def raw_terminal():
    """No echo by the terminal (the shell echoes itself) and no line-end translation on output."""
    try:
        attrs = termios.tcgetattr(0)
        attrs[3] &= ~termios.ECHO
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(0, termios.TCSANOW, attrs)
    except termios.error:
        pass


def words(line):
    """Splits a command line as a POSIX shell does for words, double and single quotes."""
    result, word, quote, have, i = [], "", None, False, 0
    while i < len(line):
        c = line[i]
        if quote == "'":
            if c == "'":
                quote = None
            else:
                word += c
        elif quote == '"':
            if c == '"':
                quote = None
            elif c == "\\" and i + 1 < len(line) and line[i + 1] in '$`"\\':
                i += 1
                word += line[i]
            elif c in "$`":
                raise ValueError("expansion in double quotes: " + line)
            else:
                word += c
        elif c in "'\"":
            quote, have = c, True
        elif c == "\\" and i + 1 < len(line):
            i += 1
            word += line[i]
            have = True
        elif c in " \t":
            if have or word:
                result.append(word)
            word, have = "", False
        elif c == "$" and line[i + 1:i + 2] == "?":
            i += 1
            word += str(status)
            have = True
        elif c in "$`;|&<>()":
            raise ValueError("shell syntax in command: " + line)
        else:
            word += c
            have = True
        i += 1
    if quote:
        raise ValueError("open quote: " + line)
    if have or word:
        result.append(word)
    return result


# curl's exit status for each TFTP error code of the server (RFC 1350); code 0 ("not defined")
# gives 71 as code 4 does, and reads as 4.
CURL_TFTP_ERRORS = {68: 1, 69: 2, 70: 3, 71: 4, 72: 5, 73: 6, 74: 7}


def fetch(argv, target, dot_bytes, errors=subprocess.DEVNULL):
    """Runs the TFTP client and prints a dot for every dot_bytes that reach the target file; the
    client's standard error goes to errors."""
    global client
    if os.path.exists(target):
        os.remove(target)
    client = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors)
    dots = 0
    stalled = False
    while True:
        finished = client.poll() is not None
        size = os.path.getsize(target) if os.path.exists(target) else 0
        if args.stall_download and size >= args.stall_download and not stalled:
            client.send_signal(signal.SIGSTOP)  # it neither acknowledges nor gives up
            stalled = True
        while (dots + 1) * dot_bytes <= size:
            dots += 1
            out(".")
            time.sleep(args.dot_delay)
        if finished:
            return client.returncode, size
        time.sleep(0.01)


def pause():
    """The pause between the end of the download and the check of the image."""
    if not args.burst:
        time.sleep(args.phase_delay)


def program(size, steps_per_dot, marks=()):
    """Prints the programming dots; False when the flash write fails (--fail-write), after its
    error line."""
    dots = max(1, size // steps_per_dot)
    for k in range(dots):
        if k in marks:
            out(marks[k])
        out(".")
        if held is None:
            time.sleep(args.program_delay)
        if k == dots // 2:
            if args.drop_during_programming:
                os._exit(3)
            if args.fail_write:
                out("\r\nnetflash: error writing flash: Input/output error\r\n")
                return False
            # A slow flash: silence in the middle of programming (an erase of the whole chip).
            time.sleep(args.program_pause)
    return True


def netflash3(argv):
    # netflash3 -p PORT tftp://ADDRESS/NAME dnt
    port, url = argv[2], argv[3]
    address, name = url[len("tftp://"):].split("/", 1)
    out("netflash: starting tftp download of image\r\n")
    # The name is a URL path segment already; what a URL cannot carry must come percent-encoded.
    if name != urllib.parse.quote(urllib.parse.unquote(name), safe=""):
        out("netflash: bad URL %s\r\n" % url)
        return 1
    url = "tftp://%s:%s/%s" % (address, port, args.fetch_name or name)
    with tempfile.TemporaryFile() as errors:
        # Verbose: curl then tells the server's error message ("* TFTP error: ...").
        returncode, size = fetch(["curl", "-v", "-sS", "--max-time", "60", "-o", args.received, url],
                                 args.received, 25600, errors)
        errors.seek(0)
        told = re.search(rb"^\* TFTP error: (.*)$", errors.read(), re.MULTILINE)
    if returncode != 0:
        if told and returncode in CURL_TFTP_ERRORS:
            out("\r\nnetflash: error TFTP error %d: %s\r\n"
                % (CURL_TFTP_ERRORS[returncode], told.group(1).decode("latin-1").rstrip("\r")))
        else:
            out("\r\nnetflash: tftp error\r\n")
        return 1
    hold()
    out("\r\nnetflash: Completed download of %d bytes\r\n" % size)
    pause()
    out("netflash: checking image\r\npart_mask: 0x3\r\n")
    release()
    time.sleep(args.phase_delay)
    hold()
    out("netflash: programming FLASH device\r\n")
    written = program(size, 256000)
    out("\r\n")
    release()
    return 0 if written else 1


def netflash4(argv):
    # netflash4 tftp://ADDRESS:PORT PATH dnt
    address, port = argv[1][len("tftp://"):].split(":")
    path = argv[2]
    out("Starting file download\r\n")
    returncode, size = fetch(["atftp", "--get", "-r", args.fetch_name or path, "-l", args.received, address, port],
                             args.received, 61440)
    hold()
    out("\r\n%d bytes transferred\r\n" % size)
    if returncode != 0:
        release()
        return 1
    pause()
    out("part_mask: 0x1\r\n")
    release()
    time.sleep(args.phase_delay)
    hold()
    written = program(size, 39936, {0: "Erasing Flash\r\n", 1: "Writing file to flash\r\n"})
    out("\r\n")
    release()
    return 0 if written else 1


def shell():
    global status
    uname_a, page = PLATFORMS[args.platform]
    while True:
        out("# ")
        release()
        line = read_line().strip()
        argv = words(line) if line else []
        # A short answer leaves in one write with the prompt after it (the updater's login dialogue
        # reads some answers only up to a text in their middle; a prompt that trailed the answer on
        # its own could then be taken for the next command's).
        hold(always=not (argv and argv[0] in ("netflash3", "netflash4")))
        if not argv:
            continue
        status = 0
        if argv[0] == "echo":
            out(" ".join(argv[1:]) + "\r\n")
        elif argv == ["uname", "-n"]:
            out(args.node + "\r\n")
        elif argv == ["uname", "-a"]:
            out(uname_a + "\r\n")
        elif argv[0] == "cat" and len(argv) == 2:
            if argv[1] != page or args.web_page == "missing":
                out("cat: %s: No such file or directory\r\n" % argv[1])
            elif args.web_page == "plain":
                out("<html><head><title>Dante</title></head><body></body></html>\r\n")
            else:
                out('<html><head>\r\n<meta name="web-version" content="%s">\r\n</head></html>\r\n' % args.web_page)
        elif argv[0] == "netflash3" and len(argv) == 5 and argv[1] == "-p" and argv[4] == "dnt":
            status = netflash3(argv)
        elif argv[0] == "netflash4" and len(argv) == 4 and argv[3] == "dnt":
            status = netflash4(argv)
        else:
            out("sh: %s: not found\r\n" % argv[0])
            status = 127


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--user", default="root")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--platform", choices=sorted(PLATFORMS), default="armv7")
    parser.add_argument("--node", default="dante-node")
    parser.add_argument("--web-page", default="4.1", help="web version, 'plain' (none) or 'missing'")
    parser.add_argument("--received", default="/dev/null", help="where the fetched image is written")
    parser.add_argument("--log", help="file that receives every input line")
    parser.add_argument("--dot-delay", type=float, default=0.0)
    parser.add_argument("--program-delay", type=float, default=0.001)
    parser.add_argument("--phase-delay", type=float, default=0.2,
                        help="pause between the download, check and programming phases")
    parser.add_argument("--burst", action="store_true",
                        help="print the end of the download with the check, and the whole programming, "
                             "each in one write")
    parser.add_argument("--drop-during-programming", action="store_true")
    parser.add_argument("--stall-download", type=int, default=0,
                        help="bytes after which the TFTP client stops answering (0: never)")
    parser.add_argument("--fetch-name",
                        help="the name the netflash tools ask the TFTP server for, instead of the one they were given")
    parser.add_argument("--fail-write", action="store_true",
                        help="the flash write fails halfway: an error line and exit status 1")
    parser.add_argument("--program-pause", type=float, default=0.0,
                        help="seconds of silence halfway through programming")
    args = parser.parse_args()
    raw_terminal()
    threading.Thread(target=reader, daemon=True).start()
    while True:
        out("dante login: ")
        user = read_line().strip()
        out("Password: ")
        password = read_line(echoed=False)
        out("\r\n")
        if user == args.user and password == args.password:
            break
        time.sleep(0.2)
        out("Login incorrect\r\n")
    try:
        shell()
    except ValueError as refused:
        out("sh: refused: %s\r\n# " % refused)
        time.sleep(1)
        os._exit(2)


if __name__ == "__main__":
    main()
