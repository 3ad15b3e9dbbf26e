"""Another user who may write the archive's folder (a sticky folder everyone may
write, as /tmp is) can neither read nor replace a user's archive through anything
planted beside it: a link at the archive's name, or a file at its companion's."""
import os
import zipfile

from support import OtherUserTestCase, TempDirTestCase, check_with_independent_readers

TEXT = b"".join(b"line %d of a private text\n" % i for i in range(200))


class PlantedLinkTest(OtherUserTestCase):
    """The kernel follows a link in a sticky folder everyone may write only for its
    owner or the folder's (fs.protected_symlinks); the archive's name is followed by
    the same rule, whatever the system applies itself."""

    def test_another_users_link_at_the_archive_name_is_refused(self):
        loot = self.folder_of_other("loot")
        mine = self.path("mine")
        os.mkdir(mine)
        self.write("private.txt", TEXT)
        self.write("mine/kept.zip", b"")
        with zipfile.ZipFile(self.path("mine/kept.zip"), "w") as z:
            z.writestr("old.txt", "old\n")
        kept = self.read("mine/kept.zip")
        cases = {
            "to a folder of its owner's": os.path.join(loot, "loot.zip"),
            "to an archive of the user's": self.path("mine/kept.zip"),
            "relative, to an archive of the user's": "../mine/kept.zip",
        }
        for label, target in cases.items():
            with self.subTest(label):
                link = os.path.join(self.shared, "backup.zip")
                os.symlink(target, link)
                self.as_other(link)
                r = self.run_tavro("shared/backup.zip", "private.txt")
                self.assertEqual(r.returncode, 15, r.stderr)
                self.assertEqual(r.stderr, b"zip I/O error: Permission denied\n\nzip error: "
                                           b"Could not create output file (shared/backup.zip)\n")
                self.assertEqual(os.listdir(loot), [])
                self.assertEqual(self.read("mine/kept.zip"), kept)
                self.assertEqual(sorted(os.listdir(self.shared)), ["backup.zip"])
                self.assertEqual(os.readlink(link), target)
                os.remove(link)

    def test_links_the_kernel_follows_are_followed(self):
        """The user's own link, and one of the folder's owner, in a sticky folder."""
        self.write("private.txt", TEXT)
        owned = self.folder_of_other("owned")
        os.chmod(owned, 0o1777)
        cases = {
            "the user's own": (self.shared, False),
            "the folder owner's": (owned, True),
        }
        for label, (folder, others) in cases.items():
            with self.subTest(label):
                os.mkdir(self.path("real"))
                link = os.path.join(folder, "backup.zip")
                os.symlink(self.path("real/new.zip"), link)
                if others:
                    self.as_other(link)
                r = self.run_tavro(link, "private.txt")
                self.assertEqual(r.returncode, 0, r.stderr)
                layout = check_with_independent_readers(self, self.path("real/new.zip"))
                self.assertEqual(layout.names(), ["private.txt"])
                self.assertTrue(os.path.islink(link))
                os.remove(link)
                os.remove(self.path("real/new.zip"))
                os.rmdir(self.path("real"))


class LinkChainTest(TempDirTestCase):
    """The kernel follows at most 40 links in one lookup; the archive's name is
    followed as far, and a longer chain fails as a loop does."""

    def chain(self, links):
        with zipfile.ZipFile(self.path("real.zip"), "w") as z:
            z.writestr("old.txt", "old\n")
        target = "real.zip"
        for i in range(1, links + 1):
            os.symlink(target, self.path("l%d.zip" % i))
            target = "l%d.zip" % i
        return self.read("real.zip")

    def test_forty_links_reach_the_archive(self):
        self.chain(40)
        self.write("a.txt", "a\n")
        r = self.run_tavro("l40.zip", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(zipfile.ZipFile(self.path("real.zip")).namelist(), ["old.txt", "a.txt"])
        self.assertTrue(all(os.path.islink(self.path("l%d.zip" % i)) for i in range(1, 41)))

    def test_a_longer_chain_is_refused_and_nothing_written(self):
        for links in (41, 45):
            with self.subTest(links=links):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                old = self.chain(links)
                self.write("a.txt", "a\n")
                before = sorted(os.listdir(self.dir))
                r = self.run_tavro("l%d.zip" % links, "a.txt")
                self.assertEqual(r.returncode, 15, r.stderr)
                self.assertEqual(r.stderr, b"zip I/O error: Too many levels of symbolic links\n"
                                           b"\nzip error: Could not create output file (l%d.zip)\n"
                                           % links)
                self.assertEqual(self.read("real.zip"), old)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertTrue(all(os.path.islink(self.path("l%d.zip" % i))
                                    for i in range(1, links + 1)))


def archive_of(path, **members):
    """Writes a stored archive of the members (name: bytes) and returns its bytes."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    with open(path, "rb") as f:
        return f.read()


def identity(path):
    """What tells a file at the path (not following a link) and its contents' size."""
    s = os.lstat(path)
    return s.st_ino, s.st_mode, s.st_uid, s.st_nlink, s.st_size


class PlantedCompanionTest(OtherUserTestCase):
    """A hard-linked archive in the sticky folder is damaged; beside it lies
    arc.zip.copying, which is not a companion the user's own run left: it is never
    copied over the archive."""

    def test_a_companion_another_user_put_there_is_never_taken(self):
        shared = os.path.relpath(self.shared, self.dir)
        arc = os.path.join(self.shared, "arc.zip")
        companion = arc + ".copying"
        old = archive_of(arc, **{"a.txt": TEXT, "b.txt": TEXT})
        os.link(arc, os.path.join(self.shared, "other.zip"))
        os.mkdir(self.path("mine"))
        secret = archive_of(self.path("mine/secret.zip"), **{"secret.txt": b"secret\n"})
        damaged = old[:len(old) // 2]
        # What the other user can make: the damaged archive's bytes, then an archive
        # of its own, which reads as complete with those bytes as its preamble.
        self.write("crafted.zip", damaged)
        with zipfile.ZipFile(self.path("crafted.zip"), "a") as z:
            z.writestr("theirs.txt", b"theirs\n")
        crafted = self.read("crafted.zip")
        self.write("later.txt", "later\n")

        def link_to_secret():
            os.symlink(self.path("mine/secret.zip"), companion)
            self.as_other(companion)

        def their_own_file():
            with open(companion, "wb") as f:
                f.write(crafted)
            self.as_other(companion)

        def second_name_of_the_secret():
            os.link(self.path("mine/secret.zip"), companion)

        for plant in (link_to_secret, their_own_file, second_name_of_the_secret):
            with self.subTest(plant.__name__):
                with open(arc, "wb") as f:  # through both names
                    f.write(damaged)
                plant()
                planted = identity(companion)
                try:
                    r = self.run_tavro(os.path.join(shared, "arc"), "later.txt")
                finally:
                    left = self.read("mine/secret.zip"), identity(companion)
                    os.remove(companion)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(b"\tzip warning: cannot finish interrupted copy from: "
                              b"shared/arc.zip.copying\n", r.stderr)
                self.assertEqual(self.read(arc), damaged)
                self.assertEqual(left, (secret, planted))

    def test_another_users_file_beside_a_sound_archive_is_left_alone(self):
        arc = os.path.join(self.shared, "arc.zip")
        archive_of(arc, **{"a.txt": TEXT})
        companion = self.write(arc + ".copying", archive_of(self.path("x.zip"), b=b"b\n"))
        self.as_other(companion)
        self.write("later.txt", "later\n")
        r = self.run_tavro(arc, "later.txt")
        self.assertEqual(r.returncode, 18, r.stderr)
        self.assertEqual(r.stderr, b"\tzip warning: not the new zip file of an interrupted copy, "
                                   b"left alone: %s\n" % companion.encode())
        self.assertEqual(zipfile.ZipFile(arc).namelist(), ["a.txt", "later.txt"])
        self.assertEqual(self.read(companion), self.read("x.zip"))
        self.assertEqual(os.stat(companion).st_uid, self.other.pw_uid)


class StaleCompanionTest(TempDirTestCase):
    """Run A was killed once its new archive was named arc.zip.copying, before its
    copy began; run B then updated the archive through its other name. The archive
    is later damaged by something else: A's old new archive does not replace it."""

    def test_an_older_companion_is_not_copied_over_a_later_archive(self):
        self.write("a.txt", TEXT)
        self.write("b.txt", TEXT)
        self.assertEqual(self.run_tavro("arc", "a.txt", "b.txt").returncode, 0)
        os.link(self.path("arc.zip"), self.path("other.zip"))
        # A's new archive, as its run made it, named as the companion.
        self.write("a.txt", TEXT[:1000])
        os.mkdir(self.path("a"))
        self.write("a/arc.zip", self.read("arc.zip"))
        self.assertEqual(self.run_tavro("a/arc", "a.txt").returncode, 0)
        os.rename(self.path("a/arc.zip"), self.path("arc.zip.copying"))
        stale = self.read("arc.zip.copying")
        # B, through the other name.
        self.write("later.txt", "later\n")
        r = self.run_tavro("other", "later.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(layout.names(), ["a.txt", "b.txt", "later.txt"])
        # Damage from elsewhere: later.txt's local header loses its signature.
        later = bytearray(self.read("arc.zip"))
        later[layout.entry("later.txt")[0]["offset"]] ^= 0xFF
        self.write("arc.zip", bytes(later))
        self.write("c.txt", "c\n")
        r = self.run_tavro("arc", "c.txt")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"\tzip warning: cannot finish interrupted copy from: arc.zip.copying\n",
                      r.stderr)
        self.assertEqual(self.read("arc.zip"), bytes(later))
        self.assertEqual(self.read("arc.zip.copying"), stale)


class ReadErrorTest(TempDirTestCase):
    """A read of the archive that fails is no sign of damage: the run ends with the
    system's text and the read error's status, and nothing is repaired or written."""

    def test_an_input_output_error_while_reading_the_archive(self):
        # Reading the process's own memory from its first byte fails with EIO.
        os.symlink("/proc/self/mem", self.path("arc.zip"))
        self.write("b.txt", "b\n")
        r = self.run_tavro("arc", "b.txt")
        self.assertEqual(r.returncode, 11, r.stderr)
        self.assertEqual(r.stderr, b"zip I/O error: Input/output error\n\n"
                                   b"zip error: Input file read failure (/proc/self/mem)\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["arc.zip", "b.txt"])
