"""A file system of one regular file, key.pem, whose reads never return: a
certificate on a network mount that has stopped answering.

    /usr/bin/python3 stalled_file_system.py MOUNTPOINT

Prints "mounted" once it serves and "reading" when a read has begun; it
ends when killed, and the reads waiting then fail.
"""
import errno
import os
import stat
import sys

import pyfuse3
import trio

FILE_INODE = pyfuse3.ROOT_INODE + 1
FILE_NAME = b"key.pem"


class StalledFileSystem(pyfuse3.Operations):
    async def getattr(self, inode, ctx=None):
        attributes = pyfuse3.EntryAttributes()
        if inode == pyfuse3.ROOT_INODE:
            attributes.st_mode = stat.S_IFDIR | 0o755
        elif inode == FILE_INODE:
            attributes.st_mode = stat.S_IFREG | 0o644
            attributes.st_size = 4096
        else:
            raise pyfuse3.FUSEError(errno.ENOENT)
        attributes.st_ino = inode
        attributes.st_uid = os.getuid()
        attributes.st_gid = os.getgid()
        return attributes

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode != pyfuse3.ROOT_INODE or name != FILE_NAME:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return await self.getattr(FILE_INODE)

    async def open(self, inode, flags, ctx):
        if inode != FILE_INODE:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return pyfuse3.FileInfo(fh=inode, direct_io=True)

    async def read(self, fh, offset, size):
        print("reading", flush=True)
        await trio.sleep_forever()


def main():
    options = set(pyfuse3.default_options)
    options.add("fsname=ostrel-stalled")
    pyfuse3.init(StalledFileSystem(), sys.argv[1], options)
    print("mounted", flush=True)
    trio.run(pyfuse3.main)


if __name__ == "__main__":
    main()
