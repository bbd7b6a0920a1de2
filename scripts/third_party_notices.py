#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES: the licences of what the static supervisor
binary contains, taken from the copyright files of the Debian packages it is
built from, followed by the licence texts that those files name by their
path under /usr/share/common-licenses: a Debian system's directory, which
rpm-based images and the tarball's readers do not have.

    scripts/third_party_notices.py > THIRD-PARTY-NOTICES

Run it again when the build's libraries change (a new Debian release or a
new library). Boost's copyright file lists every file of Boost; only its
summary and the Boost Software License are taken, which cover the headers
that the program uses.
"""
import os
import re
import sys

# (what is linked in, Debian package, copyright file)
SOURCES = [
    ("GNU C Library (libc.a, libm.a, libpthread.a)", "libc6-dev", "/usr/share/doc/libc6-dev/copyright"),
    ("GCC runtime: libstdc++, libgcc, libgcc_eh", "libstdc++-12-dev, libgcc-12-dev",
     "/usr/share/doc/gcc-12-base/copyright"),
    ("OpenSSL (libssl.a, libcrypto.a)", "libssl-dev", "/usr/share/doc/libssl-dev/copyright"),
    ("RE2 (libre2.a)", "libre2-dev", "/usr/share/doc/libre2-9/copyright"),
    ("JSON for Modern C++ (headers)", "nlohmann-json3-dev", "/usr/share/doc/nlohmann-json3-dev/copyright"),
    ("Boost (headers)", "libboost1.74-dev", "/usr/share/doc/libboost1.74-dev/copyright"),
]


COMMON_LICENSES = "/usr/share/common-licenses"
# A path in the copyright files' prose: `.../GPL-2', .../GPL. or .../Apache-2.0
COMMON_LICENSE_REF = re.compile(re.escape(COMMON_LICENSES) + r"/([A-Za-z0-9.+-]*[A-Za-z0-9+])")


def paragraphs(text):
    return [p for p in text.split("\n\n") if p.strip()]


def boost_summary(text):
    """The header, the catch-all Files paragraph and the BSL-1.0 text."""
    paras = paragraphs(text)
    keep = [paras[0].split("\nFiles-Excluded:")[0]]
    keep += [p for p in paras if p.startswith("Files: *\n")]
    keep += [p for p in paras if p.startswith("License: BSL-1.0\n ")]
    return "\n\n".join(keep) + "\n"


def section(out, title, text):
    out.write("\n\n%s\n%s\n\n" % (title, "-" * len(title)))
    out.write(text if text.endswith("\n") else text + "\n")


def main():
    out = sys.stdout
    out.write("Third-party software in the supervisor program\n"
              "==============================================\n\n"
              "The supervisor executable is linked statically. It contains code of the\n"
              "following software, each under its own licence, reproduced below from the\n"
              "copyright files of the Debian packages the program is built from. Where\n"
              "those files refer to a licence text by its path in " + COMMON_LICENSES + "\n"
              "(a directory of Debian systems), the text itself is reproduced at the end\n"
              "of this file, under \"Licence texts\", by the same name.\n\n")
    for what, package, _ in SOURCES:
        out.write("- %s (Debian package %s)\n" % (what, package))
    names = set()
    for what, package, path in SOURCES:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if package.startswith("libboost"):
            text = boost_summary(text)
        names.update(COMMON_LICENSE_REF.findall(text))
        section(out, "%s (from %s)" % (what, path), text)

    out.write("\n\nLicence texts\n=============\n\n"
              "Each licence text that a copyright file above names by its path in\n"
              "%s, as that directory holds it.\n" % COMMON_LICENSES)
    # GPL and LGPL are links to the latest version: the text goes once, under
    # the versioned name, and the short name says which it is.
    texts = {}
    for name in sorted(names):
        target = os.path.basename(os.path.realpath(os.path.join(COMMON_LICENSES, name)))
        texts.setdefault(target, set()).add(name)
    for target in sorted(texts):
        aliases = sorted(texts[target] - {target})
        title = "%s (from %s/%s)" % (target, COMMON_LICENSES, target)
        if aliases:
            title += "; also named %s there" % ", ".join(aliases)
        with open(os.path.join(COMMON_LICENSES, target), encoding="utf-8") as f:
            section(out, title, f.read())


if __name__ == "__main__":
    main()
