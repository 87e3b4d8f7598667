#!/usr/bin/python3
"""A file system that loses power, for tests of what survives a power cut.

Usage: powercut_fs.py [--fail-flushes files|folders] DISK MOUNTPOINT

Serves the folder DISK/tree at MOUNTPOINT through FUSE, passing every
change through to that folder, and remembers what a flush has made durable,
as a disk with a volatile cache would:

- a file's data, with its mode and times, as of its last fsync or fdatasync;
- a folder's entries (which names it holds and which file each one names:
  creates, links, renames and removals) as of its last fsync.

Everything in DISK/tree when it is mounted is durable. Signals drive it, and
each is acknowledged by a line on stdout once it has taken effect:

- SIGUSR1 cuts the power ("cut"): from then on every operation fails with
  EIO and nothing more becomes durable;
- SIGUSR2 commits the journal ("committed"): every folder's entries and every
  file's mode and times become durable, but no file's data;
- SIGTERM, or an unmount, ends it ("restored" after a cut, else "unmounted"):
  after a cut DISK/tree is first rewritten to hold exactly what was durable,
  so that the next mount starts from it.

"mounted" comes once it serves. --fail-flushes makes every flush of files
(fsync, fdatasync) or of folders fail with EIO without making anything
durable, as a disk that fails its writes does.

What it models of ext4 with data=ordered (and of its no-journal form):
- a flush of a file makes its data and inode durable, never its name;
- a flush of a folder makes its entries durable, and names link a file
  whole: after a cut each name holds the file it held at the last commit
  or folder flush, with that file's data as of its own last flush;
- the journal's commits every few seconds (SIGUSR2, where the test sends
  it): names and inodes reach the disk ahead of data not yet written back,
  so that a new file comes back empty under its new name, with its new time.

What it does not model:
- writeback without a flush: data not flushed is lost whole, never partly
  kept (ext4 may keep some of its pages, or in a file rewritten in place
  leave old or zeroed blocks);
- ext4's commits at a flush: there a flush of any file commits every name
  change made before it; here only a flush of that folder or SIGUSR2 does,
  which keeps less, never more;
- the order of changes within a commit and across folders, torn sectors,
  a device that loses flushed data, errors other than --fail-flushes;
- symbolic links, special files, extended attributes, locks (the kernel
  keeps those of a FUSE file system without lock support itself), and
  folders renamed or removed while a flush of them is pending.
"""

import errno
import os
import shutil
import signal
import stat
import sys

import pyfuse3
import trio

DIR = "dir"
FILE = "file"


class Node:
    """An inode of the file system: a folder or a plain file."""

    __slots__ = ("kind", "parent", "name", "links")

    def __init__(self, kind, parent=None, name=None):
        self.kind = kind
        self.parent = parent  # folders: the folder holding it now, and its name there
        self.name = name
        self.links = set()  # files: the (folder, name) pairs that name it now


class PowerCutFs(pyfuse3.Operations):
    def __init__(self, disk, fail_flushes):
        super().__init__()
        self.tree = os.path.join(disk, b"tree")
        self.store = os.path.join(disk, b"durable")  # data of files, by inode
        self.fail_flushes = fail_flushes
        self.cut = False
        self.nodes = {}
        self.live = {}  # folder inode -> {name: inode}, mirrored by self.tree
        self.durable = {}  # folder inode -> {name: inode}, as of its last flush
        self.durable_data = {}  # file inode -> path in self.store; absent: empty
        self.durable_attrs = {}  # inode -> (mode, atime_ns, mtime_ns)
        self.shared = set()  # inodes whose durable data is still a link to the live file
        self.handles = {}  # file handle -> (inode, descriptor) or folder inode
        self.next_inode = pyfuse3.ROOT_INODE + 1
        self.next_handle = 1
        shutil.rmtree(self.store, ignore_errors=True)
        os.mkdir(self.store)
        self._adopt_tree()

    # The mounted tree, all of it durable. Its files' data is shared with the
    # store by hard links until a write changes them.
    def _adopt_tree(self):
        self.nodes[pyfuse3.ROOT_INODE] = Node(DIR)
        by_backing = {}
        pending = [(pyfuse3.ROOT_INODE, self.tree)]
        while pending:
            folder, path = pending.pop()
            self.live[folder] = {}
            self.durable_attrs[folder] = self._attrs_of(os.lstat(path))
            for entry in os.scandir(path):
                info = entry.stat(follow_symlinks=False)
                known = by_backing.get((info.st_dev, info.st_ino))
                if known is not None:
                    self._link_node(known, folder, entry.name)
                    continue
                inode = self._new_inode()
                if stat.S_ISDIR(info.st_mode):
                    self.nodes[inode] = Node(DIR, folder, entry.name)
                    self.live[folder][entry.name] = inode
                    pending.append((inode, entry.path))
                elif stat.S_ISREG(info.st_mode):
                    self.nodes[inode] = Node(FILE)
                    self._link_node(inode, folder, entry.name)
                    by_backing[(info.st_dev, info.st_ino)] = inode
                    kept = self._store_path(inode)
                    os.link(entry.path, kept)
                    self.durable_data[inode] = kept
                    self.shared.add(inode)
                    self.durable_attrs[inode] = self._attrs_of(info)
                else:
                    raise SystemExit(f"powercut_fs: {entry.path!r} is neither a file nor a folder")
        for folder, entries in self.live.items():
            self.durable[folder] = dict(entries)

    # -- bookkeeping

    def _new_inode(self):
        inode = self.next_inode
        self.next_inode += 1
        return inode

    def _new_handle(self, value):
        handle = self.next_handle
        self.next_handle += 1
        self.handles[handle] = value
        return handle

    def _store_path(self, inode):
        return os.path.join(self.store, str(inode).encode())

    @staticmethod
    def _attrs_of(info):
        return (stat.S_IMODE(info.st_mode), info.st_atime_ns, info.st_mtime_ns)

    def _link_node(self, inode, folder, name):
        self.live[folder][name] = inode
        self.nodes[inode].links.add((folder, name))

    def _path(self, folder, name=None):
        parts = [] if name is None else [name]
        node = self.nodes[folder]
        while node.parent is not None:
            parts.append(node.name)
            node = self.nodes[node.parent]
        return os.path.join(self.tree, *reversed(parts)) if parts else self.tree

    def _file_path(self, inode):
        node = self.nodes[inode]
        if node.kind == DIR:
            return self._path(inode)
        for folder, name in node.links:
            return self._path(folder, name)
        return None

    def _descriptor_of(self, inode):
        for value in self.handles.values():
            if isinstance(value, tuple) and value[0] == inode:
                return value[1]
        return None

    def _stat(self, inode):
        path = self._file_path(inode)
        if path is not None:
            return os.lstat(path)
        fd = self._descriptor_of(inode)
        if fd is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return os.fstat(fd)

    def _entry(self, inode):
        info = self._stat(inode)
        entry = pyfuse3.EntryAttributes()
        entry.st_ino = inode
        entry.generation = 0
        entry.entry_timeout = 0
        entry.attr_timeout = 0
        entry.st_mode = info.st_mode
        node = self.nodes[inode]
        entry.st_nlink = info.st_nlink if node.kind == DIR else len(node.links)
        entry.st_uid = info.st_uid
        entry.st_gid = info.st_gid
        entry.st_rdev = 0
        entry.st_size = info.st_size
        entry.st_blksize = 4096
        entry.st_blocks = info.st_blocks
        entry.st_atime_ns = info.st_atime_ns
        entry.st_mtime_ns = info.st_mtime_ns
        entry.st_ctime_ns = info.st_ctime_ns
        return entry

    def _check_power(self):
        if self.cut:
            raise pyfuse3.FUSEError(errno.EIO)

    def _child(self, folder, name):
        inode = self.live.get(folder, {}).get(name)
        if inode is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return inode

    # A live file about to change stops sharing its data with the store.
    def _detach(self, inode):
        if inode not in self.shared:
            return
        kept = self._store_path(inode)
        copy = kept + b".copy"
        shutil.copyfile(kept, copy)
        os.replace(copy, kept)
        self.shared.discard(inode)

    def _unlink_name(self, folder, name):
        inode = self.live[folder].pop(name)
        self.nodes[inode].links.discard((folder, name))

    # -- power

    def cut_power(self):
        self.cut = True
        print("cut", flush=True)

    def commit_journal(self):
        if self.cut:
            return
        for folder, entries in self.live.items():
            self.durable[folder] = dict(entries)
        for inode, node in self.nodes.items():
            if node.kind == FILE and node.links:
                self.durable_attrs[inode] = self._attrs_of(self._stat(inode))
        print("committed", flush=True)

    # DISK/tree made to hold exactly what was durable.
    def restore(self):
        fresh = self.tree + b".restored"
        shutil.rmtree(fresh, ignore_errors=True)
        made = {}

        def build(folder, path):
            os.mkdir(path)
            for name, inode in self.durable.get(folder, {}).items():
                target = os.path.join(path, name)
                if self.nodes[inode].kind == DIR:
                    build(inode, target)
                elif inode in made:
                    os.link(made[inode], target)
                else:
                    kept = self.durable_data.get(inode)
                    if kept is not None:
                        shutil.copyfile(kept, target)
                    else:
                        open(target, "wb").close()
                    made[inode] = target
            attrs = self.durable_attrs.get(folder)
            if attrs:
                os.chmod(path, attrs[0])

        build(pyfuse3.ROOT_INODE, fresh)
        for inode, path in made.items():
            attrs = self.durable_attrs.get(inode)
            if attrs:
                os.chmod(path, attrs[0])
                os.utime(path, ns=(attrs[1], attrs[2]))
        gone = self.tree + b".lost"
        os.rename(self.tree, gone)
        os.rename(fresh, self.tree)
        shutil.rmtree(gone)

    def close(self):
        if self.cut:
            self.restore()
        shutil.rmtree(self.store, ignore_errors=True)
        print("restored" if self.cut else "unmounted", flush=True)

    # -- operations

    async def lookup(self, parent_inode, name, ctx=None):
        self._check_power()
        if name == b".":
            return self._entry(parent_inode)
        if name == b"..":
            return self._entry(self.nodes[parent_inode].parent or pyfuse3.ROOT_INODE)
        return self._entry(self._child(parent_inode, name))

    async def getattr(self, inode, ctx=None):
        self._check_power()
        return self._entry(inode)

    async def setattr(self, inode, attr, fields, fh, ctx):
        self._check_power()
        path = self._file_path(inode)
        target = path if path is not None else self._descriptor_of(inode)
        if target is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        try:
            if fields.update_size:
                self._detach(inode)
                os.truncate(target, attr.st_size)
            if fields.update_mode:
                os.chmod(target, stat.S_IMODE(attr.st_mode))
            if fields.update_uid or fields.update_gid:
                os.chown(target, attr.st_uid if fields.update_uid else -1, attr.st_gid if fields.update_gid else -1)
            if fields.update_atime or fields.update_mtime:
                info = self._stat(inode)
                atime = attr.st_atime_ns if fields.update_atime else info.st_atime_ns
                mtime = attr.st_mtime_ns if fields.update_mtime else info.st_mtime_ns
                os.utime(target, ns=(atime, mtime))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        return self._entry(inode)

    async def mkdir(self, parent_inode, name, mode, ctx):
        self._check_power()
        try:
            os.mkdir(self._path(parent_inode, name), mode)
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        inode = self._new_inode()
        self.nodes[inode] = Node(DIR, parent_inode, name)
        self.live[parent_inode][name] = inode
        self.live[inode] = {}
        self.durable[inode] = {}
        return self._entry(inode)

    async def rmdir(self, parent_inode, name, ctx):
        self._check_power()
        inode = self._child(parent_inode, name)
        try:
            os.rmdir(self._path(parent_inode, name))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        del self.live[parent_inode][name]
        self.live[inode] = {}

    async def create(self, parent_inode, name, mode, flags, ctx):
        self._check_power()
        if name in self.live[parent_inode]:
            if flags & os.O_EXCL:
                raise pyfuse3.FUSEError(errno.EEXIST)
            info = await self.open(self.live[parent_inode][name], flags, ctx)
            return info, self._entry(self.live[parent_inode][name])
        try:
            fd = os.open(self._path(parent_inode, name), (flags | os.O_CREAT) & ~os.O_NOFOLLOW, mode)
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        inode = self._new_inode()
        self.nodes[inode] = Node(FILE)
        self._link_node(inode, parent_inode, name)
        return pyfuse3.FileInfo(fh=self._new_handle((inode, fd))), self._entry(inode)

    async def open(self, inode, flags, ctx):
        self._check_power()
        if flags & os.O_TRUNC:
            self._detach(inode)
        path = self._file_path(inode)
        if path is None:
            fd = self._descriptor_of(inode)
            if fd is None:
                raise pyfuse3.FUSEError(errno.ENOENT)
            path = f"/proc/self/fd/{fd}".encode()
        try:
            fd = os.open(path, flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        return pyfuse3.FileInfo(fh=self._new_handle((inode, fd)))

    async def read(self, fh, off, size):
        self._check_power()
        return os.pread(self.handles[fh][1], size, off)

    async def write(self, fh, off, buf):
        self._check_power()
        inode, fd = self.handles[fh]
        self._detach(inode)
        try:
            return os.pwrite(fd, buf, off)
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)

    async def flush(self, fh):
        self._check_power()

    async def release(self, fh):
        os.close(self.handles.pop(fh)[1])

    async def fsync(self, fh, datasync):
        self._check_power()
        if self.fail_flushes == "files":
            raise pyfuse3.FUSEError(errno.EIO)
        inode, fd = self.handles[fh]
        kept = self._store_path(inode)
        copy = kept + b".copy"
        # The handle may be open for writing only.
        with open(f"/proc/self/fd/{fd}", "rb") as source, open(copy, "wb") as out:
            shutil.copyfileobj(source, out, 1 << 20)
        os.replace(copy, kept)
        self.durable_data[inode] = kept
        self.shared.discard(inode)
        self.durable_attrs[inode] = self._attrs_of(os.fstat(fd))

    async def opendir(self, inode, ctx):
        self._check_power()
        if self.nodes[inode].kind != DIR:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return self._new_handle(inode)

    async def readdir(self, fh, start_id, token):
        self._check_power()
        entries = sorted(self.live[self.handles[fh]].items())
        for index in range(start_id, len(entries)):
            name, inode = entries[index]
            if not pyfuse3.readdir_reply(token, name, self._entry(inode), index + 1):
                break

    async def releasedir(self, fh):
        self.handles.pop(fh, None)

    async def fsyncdir(self, fh, datasync):
        self._check_power()
        if self.fail_flushes == "folders":
            raise pyfuse3.FUSEError(errno.EIO)
        folder = self.handles[fh]
        self.durable[folder] = dict(self.live[folder])
        # A file named here for the first time comes with the inode it had.
        for inode in self.durable[folder].values():
            if inode not in self.durable_attrs:
                self.durable_attrs[inode] = self._attrs_of(self._stat(inode))

    async def unlink(self, parent_inode, name, ctx):
        self._check_power()
        self._child(parent_inode, name)
        try:
            os.unlink(self._path(parent_inode, name))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        self._unlink_name(parent_inode, name)

    async def rename(self, parent_inode_old, name_old, parent_inode_new, name_new, flags, ctx):
        self._check_power()
        inode = self._child(parent_inode_old, name_old)
        if flags & pyfuse3.RENAME_EXCHANGE:
            raise pyfuse3.FUSEError(errno.EINVAL)
        if flags & pyfuse3.RENAME_NOREPLACE and name_new in self.live[parent_inode_new]:
            raise pyfuse3.FUSEError(errno.EEXIST)
        try:
            os.rename(self._path(parent_inode_old, name_old), self._path(parent_inode_new, name_new))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        if name_new in self.live[parent_inode_new]:
            self._unlink_name(parent_inode_new, name_new)
        node = self.nodes[inode]
        del self.live[parent_inode_old][name_old]
        self.live[parent_inode_new][name_new] = inode
        if node.kind == DIR:
            node.parent, node.name = parent_inode_new, name_new
        else:
            node.links.discard((parent_inode_old, name_old))
            node.links.add((parent_inode_new, name_new))

    async def link(self, inode, new_parent_inode, new_name, ctx):
        self._check_power()
        if new_name in self.live[new_parent_inode]:
            raise pyfuse3.FUSEError(errno.EEXIST)
        path = self._file_path(inode)
        if path is None:
            raise pyfuse3.FUSEError(errno.ENOENT)
        try:
            os.link(path, self._path(new_parent_inode, new_name))
        except OSError as error:
            raise pyfuse3.FUSEError(error.errno)
        self._link_node(inode, new_parent_inode, new_name)
        return self._entry(inode)

    async def statfs(self, ctx):
        self._check_power()
        info = os.statvfs(self.tree)
        data = pyfuse3.StatvfsData()
        for field in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_favail"):
            setattr(data, field, getattr(info, field))
        data.f_namemax = info.f_namemax
        return data

    async def access(self, inode, mode, ctx):
        self._check_power()
        return True


async def serve(fs):
    async with trio.open_nursery() as nursery:

        async def watch_signals():
            with trio.open_signal_receiver(signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM, signal.SIGINT) as signals:
                async for number in signals:
                    if number == signal.SIGUSR1:
                        fs.cut_power()
                    elif number == signal.SIGUSR2:
                        fs.commit_journal()
                    else:
                        pyfuse3.terminate()

        nursery.start_soon(watch_signals)
        print("mounted", flush=True)
        await pyfuse3.main()
        nursery.cancel_scope.cancel()


def main():
    args = sys.argv[1:]
    fail_flushes = None
    if len(args) == 4 and args[0] == "--fail-flushes" and args[1] in ("files", "folders"):
        fail_flushes = args[1]
        args = args[2:]
    if len(args) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    disk, mountpoint = (os.fsencode(arg) for arg in args)
    fs = PowerCutFs(disk, fail_flushes)
    options = set(pyfuse3.default_options)
    options.add("fsname=powercut")
    # The mount goes with this process however it ends.
    options.add("auto_unmount")
    pyfuse3.init(fs, os.fsdecode(mountpoint), options)
    try:
        trio.run(serve, fs)
    finally:
        pyfuse3.close(unmount=True)
    fs.close()


if __name__ == "__main__":
    main()
