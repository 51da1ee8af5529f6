"""The share (sshfs over an sshd of our own on 127.0.0.1) and the FAT images (fusefat)."""

import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass

from measure import run, spawn


@dataclass
class Mount:
    point: str
    pid: int = 0  # the FUSE daemon or sshd we started and wait for, 0 for none
    note: str = ""


def wait_mount(point, pid, seconds=5.0):
    """True once point is a mount, False when the daemon ended or the time ran out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.ismount(point):
            return True
        if pid and os.waitpid(pid, os.WNOHANG)[0] == pid:
            return False
        time.sleep(0.1)
    return False


def unmount(point, pid=0):
    """Unmounts point and waits for its FUSE daemon to end, so that an image is written out
    before it is checked."""
    for _ in range(10):
        if not os.path.ismount(point):
            break
        if subprocess.run(["fusermount", "-u", point], stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.5)
    if os.path.ismount(point):
        subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
    if pid:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def free_port(first):
    for port in range(first, first + 50):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    return 0


SSHD_CONFIG = """Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp {sftp}
"""


def fuse_missing(commands):
    """What a FUSE mount made with these commands lacks here: a list of reasons."""
    why = [f"{c} missing" for c in commands if not shutil.which(c)]
    if not os.path.exists("/dev/fuse"):
        why.append("no /dev/fuse")
    return why


def share_missing():
    """Why the share case can not run here, or ''."""
    why = fuse_missing(("/usr/sbin/sshd", "ssh-keygen", "sshfs", "fusermount"))
    if os.getuid() != 0:
        why.append("not root (the share logs in as root)")
    return ", ".join(why)


def start_share(work, env):
    """Starts an sshd of our own on 127.0.0.1 (its own port, keys and config, all in
    work/sshd) and mounts work/share-remote at work/mnt/share with sshfs. Returns
    (sshd Mount, sshfs Mount) or a reason it could not."""
    d, remote, point = f"{work}/sshd", f"{work}/share-remote", f"{work}/mnt/share"
    for path in (d, "/run/sshd", remote, point):
        os.makedirs(path, exist_ok=True)
    for key in ("host_key", "client_key"):
        if run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}"], env) != 0:
            return "ssh-keygen failed"
    shutil.copy(f"{d}/client_key.pub", f"{d}/authorized_keys")
    port = free_port(int(os.environ.get("BENCH_SSH_PORT", "22022")))
    if not port:
        return "no free port"
    sftp = "/usr/lib/openssh/sftp-server"
    sftp = sftp if os.access(sftp, os.X_OK) else "internal-sftp"
    with open(f"{d}/sshd_config", "w") as f:
        f.write(SSHD_CONFIG.format(port=port, d=d, sftp=sftp))
    sshd = Mount(
        "", spawn(["/usr/sbin/sshd", "-f", f"{d}/sshd_config", "-D", "-E", f"{d}/sshd.log"], env)
    )
    options = [
        "-o",
        f"IdentityFile={d}/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null",
        "-o",
        f"BatchMode=yes,LogLevel=ERROR,port={port}",
    ]
    for _ in range(50):  # sshd takes a moment to listen
        if (
            run(
                ["sshfs", *options, f"root@127.0.0.1:{remote}", point],
                env,
                err=f"{work}/log/sshfs.err",
            )
            == 0
        ):
            break
        if os.waitpid(sshd.pid, os.WNOHANG)[0] == sshd.pid:
            return f"sshd did not start (see {d}/sshd.log)"
        time.sleep(0.2)
    if not os.path.ismount(point):
        stop_share(sshd, Mount(point))
        return f"sshfs could not mount 127.0.0.1:{port} (see {work}/log/sshfs.err)"
    said = subprocess.run(["sshfs", "--version"], capture_output=True, text=True)
    version = next(
        (l for l in (said.stdout + said.stderr).split("\n") if l.startswith("SSHFS")), "sshfs"
    )
    sshd_version = subprocess.run(["/usr/sbin/sshd", "-V"], capture_output=True, text=True).stderr
    note = f"{version} over {sshd_version.split(',')[0].strip()} on 127.0.0.1:{port}, {sftp}"
    return sshd, Mount(point, 0, note)


def stop_share(sshd, share):
    unmount(share.point)
    if sshd.pid:
        os.kill(sshd.pid, signal.SIGTERM)
        os.waitpid(sshd.pid, 0)
        sshd.pid = 0


def fat_missing():
    """Why the FAT case can not run here, or ''."""
    return ", ".join(fuse_missing(("fusefat", "mkfs.vfat", "fsck.vfat", "fusermount")))


def mount_fat(work, name, mib, env):
    """Makes a fresh FAT image and mounts it read-write with fusefat, in the foreground as our
    child so that its end can be awaited. Returns the Mount and the image, or a reason."""
    image, point = f"{work}/fat-{name}.img", f"{work}/mnt/fat"
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(max(mib, 256) << 20)
    if run(["mkfs.vfat", "-n", "TRESYN", image], env, out=f"{work}/log/mkfs-{name}.txt") != 0:
        return f"mkfs.vfat of {image} failed (log/mkfs-{name}.txt)"
    os.makedirs(point, exist_ok=True)
    pid = spawn(
        ["fusefat", "-f", "-o", "rw+", image, point],
        env,
        out=f"{work}/log/fusefat-{name}.txt",
        err=f"{work}/log/fusefat-{name}.txt",
    )
    if not wait_mount(point, pid):
        unmount(point, pid)
        return f"fusefat could not mount {image} (log/fusefat-{name}.txt)"
    return Mount(point, pid), image


def check_fat(mount, image, log, env):
    """Unmounts the image, waits for fusefat to write it out, and returns 'clean' or what
    fsck.vfat -n found."""
    os.sync()
    unmount(mount.point, mount.pid)
    mount.pid = 0
    code = run(["fsck.vfat", "-n", image], env, out=log, err=log)
    if code == 0:
        return "clean"
    with open(log) as f:
        first = next((l.strip() for l in f if not l.startswith(("fsck", image))), "")
    return f"NOT CLEAN: fsck.vfat -n exit {code}, {first}"


def take_down_leftovers(work):
    """What a run that was killed left in work: its mounts, and its sshd (known by the pid
    file and our config on its command line)."""
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f if line.split()[1].startswith(work + "/")]
    for point in points:
        unmount(point)
    try:
        with open(f"{work}/sshd/sshd.pid") as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f"{work}/sshd/sshd_config".encode() in f.read():
                os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
