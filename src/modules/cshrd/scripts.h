#pragma once

#include "connectionpool.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <atomic>

namespace tesk::cshrd {

// One of the cache's server-side scripts (methods 2010 to 2016): its whole
// text (the wire names as Lua constants, the shared helpers, then its body
// from the module's resources) and that text's SHA-1 as the server names it.
struct Script
{
    int mid = 0;
    int keyCount = 0;
    QByteArray text;
    QByteArray sha1;
};

// The script of the method id, or null for a method that is no script. The
// table is built on first use and then only read, from any thread.
const Script* scriptOf(int mid);

// Runs scripts on a server, each loaded there once with SCRIPT LOAD and run
// by EVALSHA; after a NOSCRIPT answer (the server restarted or flushed its
// scripts) the call runs the text with EVAL, which loads it again. Keys and
// arguments travel as arguments of the command, never inside the text.
// Any thread.
class ScriptRunner
{
public:
    static constexpr int Count = 7;

    // The server's reply, which may be an error reply, or null with the
    // reason in error.
    Reply run(ConnectionPool& pool, const Script& script, const QList<QByteArray>& keys,
              const QList<QByteArray>& arguments, QString& error);

private:
    std::array<std::atomic<bool>, Count> m_loaded{};
};

} // namespace tesk::cshrd
