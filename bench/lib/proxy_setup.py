"""p11-kit-proxy over the trust module and a SoftHSM2 token, set up for the
benchmarks without touching the system's p11-kit configuration.

p11-kit reads a user's module configuration (~/.config/pkcs11/modules/) only
for a user other than root. So the processes that load the proxy run as an
unprivileged user ("nobody", through bench-launch -u) with HOME in a private
temporary directory, which holds that configuration and a copy of the
SoftHSM2 store (a login rewrites the token files, so the user must own them).
The configuration puts the trust module ahead of SoftHSM2 and disables every
other module the system configures. Nothing outside the temporary directory
is written.
"""

import dataclasses
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

PROXY = ["/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so", "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so",
         "/usr/local/lib/p11-kit-proxy.so"]
SYSTEM_MODULE_DIRS = ["/usr/share/p11-kit/modules", "/etc/pkcs11/modules", "/usr/local/share/p11-kit/modules"]
UNPRIVILEGED = "nobody"
TRUST_NAME = "p11-kit-trust"
SOFTHSM_NAME = "softhsm2"


@dataclasses.dataclass
class Proxy:
    module: str      # p11-kit-proxy.so
    root: Path       # the temporary directory
    home: Path
    store: object    # stores.Store of the copied SoftHSM2 store
    user: str        # "UID:GID" for bench-launch -u, or None when the runner is not root

    def env(self):
        environment = dict(os.environ, HOME=str(self.home), SOFTHSM2_CONF=str(self.store.config))
        environment.pop("XDG_CONFIG_HOME", None)
        return environment

    def own_file(self, name, data):
        """A file in the temporary directory that the measured user can read."""
        path = self.root / name
        path.write_bytes(data)
        if self.user:
            uid, gid = self.user.split(":")
            os.chown(path, int(uid), int(gid))
        return path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def make(store, softhsm, trust, log):
        module = next((path for path in PROXY if Path(path).exists()), None)
        if module is None:
            raise SystemExit(f"none of these modules exists: {PROXY}")
        root = Path(tempfile.mkdtemp(prefix="p11bridge-bench-proxy-"))
        home = root / "home"
        modules = home / ".config" / "pkcs11" / "modules"
        modules.mkdir(parents=True)
        # Higher priority comes first in the proxy's slot list.
        (modules / f"{TRUST_NAME}.module").write_text(
            f"module: {trust}\npriority: 2\ntrust-policy: yes\ndisable-in:\n")
        (modules / f"{SOFTHSM_NAME}.module").write_text(f"module: {softhsm}\npriority: 1\n")
        for directory in SYSTEM_MODULE_DIRS:
            for config in sorted(Path(directory).glob("*.module")) if Path(directory).is_dir() else []:
                if config.stem not in (TRUST_NAME, SOFTHSM_NAME):
                    (modules / config.name).write_text("enable-in: p11bridge-bench-none\n")

        # The store's directory holds its token directory and its softhsm2.conf.
        copy = root / "store"
        shutil.copytree(store.directory, copy)
        config = copy / "softhsm2.conf"
        config.write_text(f"directories.tokendir = {copy / 'tokens'}\nobjectstore.backend = file\n"
                          "log.level = ERROR\nslots.removable = false\n")
        copied = dataclasses.replace(store, directory=copy, config=config)

        user = None
        # setpriv (util-linux) is Linux's; elsewhere a root run uses the proxy as root.
        if os.geteuid() == 0 and shutil.which("setpriv") is not None:
            account = pwd.getpwnam(UNPRIVILEGED)
            user = f"{account.pw_uid}:{account.pw_gid}"
            for path in [root] + sorted(root.rglob("*")):
                os.chown(path, account.pw_uid, account.pw_gid, follow_symlinks=False)
        proxy = Proxy(module, root, home, copied, user)
        log(f"p11-kit-proxy as {UNPRIVILEGED if user else 'this user'}, configuration in {modules}: "
            + ", ".join(proxy.module_order()))
        return proxy

    def module_order(self):
        """The modules p11-kit loads for this configuration, as it lists them."""
        argv = ["p11-kit", "list-modules"]
        if self.user:
            uid, gid = self.user.split(":")
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"] + argv
        done = subprocess.run(argv, env=self.env(), capture_output=True, text=True, check=False)
        return [line.split(":")[0] for line in done.stdout.splitlines() if line and not line.startswith(" ")]
