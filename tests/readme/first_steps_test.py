"""The README's "First steps" block, as written there, runs green against a local RSA time-stamp
authority (tests/support/tsa_server.py on a free loopback port): in a temporary folder, with the
built programs first on PATH and HOME pointing into that folder, so nothing outside it is touched.

    first_steps_test.py SOURCE_DIR BIN_DIR
"""

import os
import subprocess
import sys
import tempfile
import time

source, bin_dir = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, "tests", "support"))
import first_steps  # noqa: E402

with tempfile.TemporaryDirectory() as top:
    tsa_dir = os.path.join(top, "tsa")
    subprocess.run([sys.executable, os.path.join(source, "tests/support/tsa_server.py"), "--make", "--dir", tsa_dir],
                   check=True, capture_output=True)
    port_file = os.path.join(tsa_dir, "port")
    server = subprocess.Popen([sys.executable, os.path.join(source, "tests/support/tsa_server.py"),
                               "--dir", tsa_dir, "--port-file", port_file])
    try:
        deadline = time.monotonic() + 120
        while not (os.path.exists(port_file) and os.path.getsize(port_file)) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            port = f.read().strip()
        os.environ.update({
            "PATH": bin_dir + os.pathsep + os.environ["PATH"],
            "HOME": top,
            "LANG": "C.UTF-8",
            "TSA": "http://127.0.0.1:%s/rsa" % port,
            "TSA_ROOT": os.path.join(tsa_dir, "root.pem"),
            "TSA_CRL": os.path.join(tsa_dir, "root.crl"),
        })
        # Should the block forget its own state folders, these keep the run inside the folder.
        os.environ["SIGMORA_HOME"] = os.path.join(top, "fallback-user")
        os.environ["SIGMORA_MACHINE_HOME"] = os.path.join(top, "fallback-machine")
        for name in ("LC_ALL", "LC_MESSAGES", "XDG_DATA_HOME"):
            os.environ.pop(name, None)
        with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
            script = first_steps.block(f.read())
        status, output, answered = first_steps.run(script, top, 900, lambda chunk: None)
    finally:
        server.kill()
        server.wait()
    text = output.decode("utf-8", "replace")
    if status == 77:
        print("no pseudo-terminal here")
        sys.exit(77)
    failures = []
    if status != 0:
        failures.append("the block ended with %d" % status)
    # Both roots went in through the question on the terminal.
    if answered != 2:
        failures.append("%d questions about a root were answered, not 2" % answered)
    # The co-signed message: both signatures checked; the stamps of the stamped one checked.
    if text.count(" Signature's verified.") < 4 or "Verifying time stamp...OK." not in text:
        failures.append("not every signature or stamp was checked")
    if failures:
        print(text)
        print("\n".join(failures))
        sys.exit(1)
    print("the first steps ran green")
