#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace testsupport {

// A start text and the patch texts to apply to it in order.
struct PatchChain
{
    QString start;
    QStringList patches;
};

// The text each chain ends with, applied by Debian's python3-diff-match-patch
// (the interpreter it installs into, not whichever python3 comes first); a
// chain with a hunk that did not apply ends in "<not applied>". One child
// process for all chains: run it from a test with no thread of its own
// running (a child started from a threaded process confuses ThreadSanitizer).
inline QStringList applyWithOracle(const QList<PatchChain>& chains)
{
    static const QString script = QStringLiteral(R"(
import json, sys
from diff_match_patch import diff_match_patch
dmp = diff_match_patch()
out = []
for start, patches in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    text, applied = start, True
    for patch in patches:
        text, results = dmp.patch_apply(dmp.patch_fromText(patch), text)
        applied = applied and all(results)
    out.append(text if applied else "<not applied>")
sys.stdout.buffer.write(json.dumps(out, ensure_ascii=False).encode("utf-8"))
)");
    QJsonArray input;
    for (const PatchChain& chain : chains)
        input.append(QJsonArray{chain.start, QJsonArray::fromStringList(chain.patches)});

    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
    if (!python.waitForStarted(10000)) {
        ADD_FAILURE() << "cannot start /usr/bin/python3: " << python.errorString().toStdString();
        return {};
    }
    python.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    python.closeWriteChannel();
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        ADD_FAILURE() << "the oracle failed (is python3-diff-match-patch installed?): "
                      << python.readAllStandardError().toStdString();
        return {};
    }
    QStringList texts;
    for (const QJsonValue& text : QJsonDocument::fromJson(python.readAllStandardOutput()).array())
        texts.append(text.toString());
    return texts;
}

} // namespace testsupport
