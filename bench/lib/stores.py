"""SoftHSM2 token stores for the benchmarks, built once and cached.

Each store is one directory with its softhsm2.conf, the token files, the two
signing certificates (rsa.der, ecdsa.der) and store.txt (serial, ids and
fingerprints of the signing keys). A store is cached under a key made from
everything that decides its content: the builder's source, the certificate
count, the SoftHSM2 and OpenSSL versions and the layout version below. A
cache whose key differs, or whose build never finished (no `complete`
stamp), is deleted and built again.
"""

import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

# Raise when the store layout or the way the runner uses it changes.
LAYOUT_VERSION = "1"
PIN = "1234"
SO_PIN = "87654321"


@dataclass
class Store:
    count: int
    directory: Path
    config: Path
    label: str
    serial: str
    rsa_fingerprint: str
    ecdsa_fingerprint: str
    rsa_id: str
    ecdsa_id: str

    def env(self):
        environment = dict(os.environ)
        environment["SOFTHSM2_CONF"] = str(self.config)
        return environment

    def certificate(self, mechanism):
        return self.directory / f"{mechanism}.der"

    def fingerprint(self, mechanism):
        return self.rsa_fingerprint if mechanism == "rsa" else self.ecdsa_fingerprint

    def key_id(self, mechanism):
        return self.rsa_id if mechanism == "rsa" else self.ecdsa_id


def _version_text(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        return (done.stdout + done.stderr).strip()
    except OSError:
        return "absent"


def cache_key(source_dir, module, count):
    digest = hashlib.sha256()
    digest.update(LAYOUT_VERSION.encode())
    digest.update((source_dir / "store" / "make_store.cpp").read_bytes())
    digest.update(str(count).encode())
    digest.update(str(Path(module).resolve()).encode())
    digest.update(_version_text(["softhsm2-util", "--version"]).encode())
    digest.update(_version_text(["openssl", "version"]).encode())
    return digest.hexdigest()[:16]


def _read_store_text(path):
    values = {}
    for line in path.read_text().splitlines():
        name, _, value = line.partition("=")
        values[name] = value
    return values


def _load(directory, count):
    values = _read_store_text(directory / "store.txt")
    return Store(count=count, directory=directory, config=directory / "softhsm2.conf", label=values["label"],
                 serial=values["serial"], rsa_fingerprint=values["rsa_fingerprint"],
                 ecdsa_fingerprint=values["ecdsa_fingerprint"], rsa_id=values["rsa_id"],
                 ecdsa_id=values["ecdsa_id"])


def _build(directory, module, count, make_store, log):
    if directory.exists():
        shutil.rmtree(directory)
    (directory / "tokens").mkdir(parents=True)
    config = directory / "softhsm2.conf"
    config.write_text(f"directories.tokendir = {directory / 'tokens'}\n"
                      "objectstore.backend = file\n"
                      "log.level = ERROR\n"
                      "slots.removable = false\n")
    environment = dict(os.environ, SOFTHSM2_CONF=str(config))
    label = f"bench-{count}"
    log(f"building the store with {count} certificates in {directory}")
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", PIN, "--so-pin", SO_PIN],
                   env=environment, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(make_store), module, label, PIN, str(count), str(directory)], env=environment, check=True)
    (directory / "complete").write_text("")


def prepare(cache_root, source_dir, module, counts, make_store, log=print):
    """The stores for `counts`, from the cache when it is current."""
    cache_root.mkdir(parents=True, exist_ok=True)
    stores = {}
    wanted = set()
    for count in counts:
        name = f"n{count}-{cache_key(source_dir, module, count)}"
        wanted.add(name)
        directory = cache_root / name
        if not (directory / "complete").exists():
            _build(directory, module, count, make_store, log)
        else:
            log(f"store with {count} certificates: cached in {directory}")
        stores[count] = _load(directory, count)
    # A store of the same count under an older key is stale: nothing will
    # use it again.
    prefixes = tuple(f"n{count}-" for count in counts)
    for old in cache_root.iterdir():
        if old.is_dir() and old.name.startswith(prefixes) and old.name not in wanted:
            shutil.rmtree(old)
    return stores
