"""SoftHSM2 token stores for the benchmarks, built once and cached.

Each store is one directory with its softhsm2.conf, the token files, the two
signing certificates (rsa.der, ecdsa.der) and store.txt (serial, ids and
fingerprints of the signing keys). A multi-token store holds several tokens
in one SoftHSM2 token directory, each token's files of that kind in
token-<i>/, numbered in the module's slot order. A store is cached under a key made from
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


def _load(directory, count, config=None):
    values = _read_store_text(directory / "store.txt")
    return Store(count=count, directory=directory, config=config or directory / "softhsm2.conf",
                 label=values["label"],
                 serial=values["serial"], rsa_fingerprint=values["rsa_fingerprint"],
                 ecdsa_fingerprint=values["ecdsa_fingerprint"], rsa_id=values["rsa_id"],
                 ecdsa_id=values["ecdsa_id"])


def _new_store_directory(directory):
    """An empty store directory with its softhsm2.conf; the environment to use it."""
    if directory.exists():
        shutil.rmtree(directory)
    (directory / "tokens").mkdir(parents=True)
    config = directory / "softhsm2.conf"
    config.write_text(f"directories.tokendir = {directory / 'tokens'}\n"
                      "objectstore.backend = file\n"
                      "log.level = ERROR\n"
                      "slots.removable = false\n")
    return dict(os.environ, SOFTHSM2_CONF=str(config))


def _init_token(label, environment):
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", PIN, "--so-pin", SO_PIN],
                   env=environment, check=True, stdout=subprocess.DEVNULL)


def _build(directory, module, count, make_store, log):
    environment = _new_store_directory(directory)
    label = f"bench-{count}"
    log(f"building the store with {count} certificates in {directory}")
    _init_token(label, environment)
    subprocess.run([str(make_store), module, label, PIN, str(count), str(directory)], env=environment, check=True)
    (directory / "complete").write_text("")


def _labels_in_slot_order(environment):
    """The token labels in the order of SoftHSM2's slot list."""
    done = subprocess.run(["softhsm2-util", "--show-slots"], env=environment, check=True, capture_output=True,
                          text=True)
    labels = []
    for line in done.stdout.splitlines():
        name, _, value = line.strip().partition(":")
        if name.strip() == "Label" and value.strip():
            labels.append(value.strip())
    return labels


def _build_multi(directory, module, counts, make_store, log):
    """Tokens with `counts` certificates each, in slot order: the tokens are
    made first, and filled once their order is known."""
    environment = _new_store_directory(directory)
    log(f"building the store with tokens of {', '.join(map(str, counts))} certificates in {directory}")
    for i in range(len(counts)):
        _init_token(f"bench-multi-{i}", environment)
    for position, label in enumerate(_labels_in_slot_order(environment)):
        out = directory / f"token-{position}"
        out.mkdir()
        subprocess.run([str(make_store), module, label, PIN, str(counts[position]), str(out)], env=environment,
                       check=True)
    if len(_labels_in_slot_order(environment)) != len(counts):
        raise RuntimeError(f"SoftHSM2 does not show the {len(counts)} tokens of {directory}")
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


def prepare_multi(cache_root, source_dir, module, counts, make_store, log=print):
    """One SoftHSM2 store holding a token for each of `counts`, in slot order;
    the list of their Store entries (all with the one configuration)."""
    cache_root.mkdir(parents=True, exist_ok=True)
    key = cache_key(source_dir, module, "multi-" + "-".join(map(str, counts)))
    prefix = f"multi{len(counts)}-"
    directory = cache_root / (prefix + key)
    if not (directory / "complete").exists():
        _build_multi(directory, module, counts, make_store, log)
    else:
        log(f"store with tokens of {', '.join(map(str, counts))} certificates: cached in {directory}")
    for old in cache_root.iterdir():
        if old.is_dir() and old.name.startswith(prefix) and old != directory:
            shutil.rmtree(old)
    config = directory / "softhsm2.conf"
    return [_load(directory / f"token-{i}", count, config) for i, count in enumerate(counts)]
