#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// INI text as the settings library reads it: its line splitting, key and
// value escapes and section names are mirrored here, so that a writer can
// edit the operator's file in place and a reader can see what the library
// would decode, without the library touching the file. Pure functions; any
// thread.
namespace tesk::config::initext {

// One logical line: a value in quotes or after a backslash may run over
// several lines of text, and an unquoted ';' ends it (the rest is comment).
struct Line
{
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype equals = -1;
};

// A key line and the settings path it gives.
struct Entry
{
    QString path;
    Line line;
};

// A run of lines under one section header (the first run has none).
struct Section
{
    // "" for the general section, else "group/".
    QString prefix;
    // Where a first key would go: after the header's line.
    qsizetype bodyStart = 0;
    // After the line of its last key, -1 without keys.
    qsizetype afterLastKey = -1;
};

struct Document
{
    QList<Section> sections;
    QList<Entry> entries;
};

// The key lines and sections of the text.
Document scan(QByteArrayView data);
// The texts of a value after unquoting and unescaping: one per element of a
// comma-separated list, else one.
QStringList unescapedValue(QByteArrayView raw);
// The file with the settings path `path` set to `text`. The key line the
// library reads (the last of that path) gets the new value, keeping its
// blanks and trailing comment; a new key goes after the last key of its
// group, a new group to the end. Every other byte stays.
QByteArray withValue(const QByteArray& data, const QString& path, const QString& text);
// The key path as the settings library stores it: no empty parts.
QString normalizedKey(const QString& key);
// Whether the settings library would decode the text into a typed value.
bool isEncoded(const QString& text);

} // namespace tesk::config::initext
