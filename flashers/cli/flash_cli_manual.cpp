// The manual of korvex-flash, printed by --help; packaging/man/korvex-flash.1 carries the same text.
#include "flashers/cli/flash_cli.hpp"

namespace flash_cli {

// The extern declaration in the included header gives this constant external linkage; without it a
// const at namespace scope would be private to its file and run_command could not link to it. The
// raw string is printed exactly as typed: line breaks and indentation reach the user, and a
// backslash is an ordinary character. A closing parenthesis directly followed by a double quote
// would end the literal early, so the text must not contain that pair. The final line break
// matters because run_command adds none. The option names, result words and exit numbers here are
// plain text, so a change to them in the code must be repeated by hand.
const char* const manual = R"(NAME
    korvex-flash - write one firmware file into a Korvex device

SYNOPSIS
    korvex-flash [--quiet|--verbose] [--json] [--log FILE] --connection JSON|@FILE
                 --component JSON|@FILE FIRMWARE
    korvex-flash --history [--json] [--limit N]
    korvex-flash --help
    korvex-flash --version

DESCRIPTION
    Runs one flasher of the Korvex Updater without the wizard, for production
    lines and service work. The connection is a connection description of the
    device catalogue ({"id", "type", "params", ...}) and the component is a
    firmware file entry ({"method", "connection", ...}); every flasher
    parameter is read from the connection's "params". The component's "method"
    picks the flasher:

      danteflasher   Dante module: telnet login, the module fetches FIRMWARE
                     from a TFTP server inside this program. "params":
                     "hostname", "port", "username", "password" (strings or
                     numbers as noted), "tftp_port", and "timeout" in
                     milliseconds, which must be a JSON string ("60000").
      fpgaflasher    SPI configuration flash of the FPGA, through the pins of
                     the FTDI chip. "params": "vid", "pid", "interface"
                     (1 = A, 2 = B), "location" (USB key such as "1-2.3";
                     empty: the first chip with these IDs).
      stm32flasher   STM32 microcontroller through its ROM bootloader on the
                     FTDI UART; FIRMWARE is Intel HEX (a file whose first
                     character other than a line end is ':'; it must parse
                     whole) or a raw binary written from the start of flash.
                     An empty image, a HEX file that does not parse and an
                     image that does not fit the flash are refused before
                     anything is erased. "params" as for fpgaflasher.
      simulated      korvex-flash-sim only: the simulating flasher, which
                     writes nothing and walks through download, check and
                     programming in 90 steps of "step_ms" milliseconds, a
                     member of the component (0 to 1000, default 100: nine
                     seconds).

    Any other "method", or none, is an error; korvex-flash refuses
    "simulated" as it refuses any method it does not know.

    Numbers in "params" may be JSON numbers or strings with a base prefix:
    "vid": "0x0403" and "vid": 1027 are the same. "hostname", "username",
    "password" and "location" must be strings. A parameter that is missing,
    of the wrong type or out of range (a port above 65535) is a usage error
    (exit status 2) naming the connection, the parameter and what it must be;
    so is a missing or unknown "method" and a bad "step_ms". They are read
    before anything is built or opened.

    With --verbose the connection and the component are written to standard
    output as diagnostics before the flasher is built (a "password" is masked
    there), followed by what the flasher reports of its protocol.

OPTIONS
    --connection JSON|@FILE
        The connection description: JSON text, or @ and the name of a file
        holding it. Comments are allowed.
    --component JSON|@FILE
        The firmware component, given the same way.
    --quiet
        Show no progress; notices, errors and the outcome are still shown.
    --verbose
        Write the diagnostics to standard output. Progress is then written
        as lines, never as a redrawn line. Without it standard output stays
        empty (apart from --json).
    --json
        At the end, write one line of JSON to standard output: "status"
        ("finished", "failed", "usage" or "cancelled"), "flasher" (the
        component's "method"), "file" (FIRMWARE), "seconds" (the run's
        duration) and "error" (the error text, or null). With --verbose it is
        the last line.
        With --history: one JSON object per line instead of the table, with
        the members id, time, program, model, device, component,
        version_before, version_chosen, file, md5, sha256, outcome, error
        and duration_ms.
    --log FILE
        Write everything the run prints (standard output and standard
        error, passwords masked as there) into FILE as well.
    --history
        Print the update history instead of running a flasher: every file
        written by the updater or by korvex-flash, newest first, as a table.
    --limit N
        With --history: only the N newest rows.
    -h, --help
        Print this manual and exit.
    --version
        Print the program's version and exit.
    Options may also be written --option=VALUE; -- ends the options.

PROGRESS
    Progress goes to standard error. On a terminal it is one line redrawn in
    place: the state, a bar, per mille of the whole run and done/total of the
    current phase. Otherwise (a pipe, a log file) a line is written at each
    change of state and every 10 per mille.

SIGNALS
    SIGINT (Ctrl-C) and SIGTERM ask the flasher to stop. The simulating and
    the Dante flasher stop during download and check; once programming has
    begun they finish the run, so a device is never left half written by a
    request to stop. The FPGA flasher always finishes its run. The STM32
    flasher stops between blocks until its reset step, leaving the chip in
    its bootloader (not started), so a new run can write it again.

EXIT STATUS
    0   the run finished
    1   the run failed, or another error stopped the program (a history
        that cannot be read); the error text is on standard error
    2   bad usage, unreadable or unusable JSON, a bad flasher parameter, or an
        unreadable FIRMWARE
    3   the run was cancelled

FILES
    $XDG_DATA_HOME/korvex-updater/history.sqlite
        The update history (else ~/.local/share/korvex-updater/history.sqlite).
        Every run adds a row when the flasher starts and completes it with the
        outcome (success, failed, cancelled) when it ends; a run that was
        killed leaves its row "not finished". A history that cannot be
        written gives one warning and the run goes on.

ENVIRONMENT
    KORVEX_SIM_SCENARIO
        korvex-flash-sim, the same program built on simulated FTDI hardware,
        reads its chips from this JSON scenario file. korvex-flash ignores it.

EXAMPLES
    Dante module (the module fetches dante.dnt over TFTP):
        korvex-flash --connection '{"id": "dante-telnet-flash", "params": {"hostname": "192.0.2.20", "port": 23, "username": "root", "password": "secret", "tftp_port": 69, "timeout": "60000"}}' --component '{"method": "danteflasher", "connection": "dante-telnet-flash"}' dante.dnt

    FPGA configuration flash on interface B of the chip at USB key 1-2.3:
        korvex-flash --connection '{"id": "uart-fpgaflash", "params": {"vid": "0x0403", "pid": "0x6010", "interface": 2, "location": "1-2.3"}}' --component '{"method": "fpgaflasher", "connection": "uart-fpgaflash"}' fpga.bin

    STM32 on interface A of the first chip with these IDs, connection in a file:
        echo '{"id": "uart-cli", "params": {"vid": "0x0403", "pid": "0x6010", "interface": 1, "location": ""}}' > uart.json
        korvex-flash --connection @uart.json --component '{"method": "stm32flasher", "connection": "uart-cli"}' app.hex

    The simulating flasher of korvex-flash-sim, progress into a log file:
        korvex-flash-sim --connection '{}' --component '{"method": "simulated", "step_ms": 10}' any.bin 2> progress.log

    The ten newest rows of the update history:
        korvex-flash --history --limit 10
)";

}  // namespace flash_cli
