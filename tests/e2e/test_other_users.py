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
