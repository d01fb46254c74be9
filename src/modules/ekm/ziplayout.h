#pragma once

// Where a zip's local headers lie beside what its central directory names.
// libarchive reads a zip it may seek in by its central directory alone, as
// most desktop tools do; a reader that streams the file (many upload
// handlers do) reads it by its local headers instead. An entry whose local
// header no directory record points at, in front of the directory (two
// zips joined, a record cut out), is seen only by the second kind.

#include "archivesupport.h"

#include <QtCore/QString>

#include <vector>

namespace tesk::ekm {

struct ZipAccount
{
    // An end record was found as libarchive's seeking reader finds it, and
    // the directory it points at was read whole.
    bool directory = false;
    // The local headers no directory record points at, in file order, each
    // outside the entries the directory names and outside the directory
    // (without a directory: all of them); only those a reader of local
    // headers would take for one (a method of compression zip defines, a
    // name), and none inside the data a header before it gives the length of.
    std::vector<qint64> unnamed;
    // Reading stopped at the limit.
    bool timedOut = false;
    // Why the layout could not be accounted for; empty when it was.
    QString error;
};

// Local headers this many beyond the directory's entries are not followed.
constexpr quint64 maxUnnamedHeaders = 100000;

// Reads the zip in the open file (not owned) at its end record, its central
// directory and every local header signature in it, within the limit. One
// thread at a time per descriptor; it reads by offset and moves nothing.
ZipAccount accountZip(int fd, const WorkLimit& limit);

// Whether the rest of the compressed file whose zip the reader read by its
// local headers (which end at the first directory record) holds a local
// header past a directory record: a zip joined behind the one read. False
// as well when the reader's limits stopped it (the reader tells which).
bool zipFollowsDirectory(ArchiveReader& reader);

} // namespace tesk::ekm
