// README's configuration reference names exactly the keys the core's
// settings file takes, so that it cannot drift from the loader.

#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigkeys.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace configreference_test {

namespace {

// The first column's keys of the table under "## Configuration reference".
QSet<QString> referenceKeys()
{
    QFile readme(QStringLiteral(QUILLON_SOURCE_DIR "/README.md"));
    EXPECT_TRUE(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("\n## Configuration reference\n"));
    EXPECT_NE(start, -1) << "README.md has no configuration reference";
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
    const QString section = text.mid(start, end == -1 ? -1 : end - start);
    QSet<QString> keys;
    static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\|"), QRegularExpression::MultilineOption);
    for (auto match = row.globalMatch(section); match.hasNext();) {
        const QString key = match.next().captured(1);
        EXPECT_FALSE(keys.contains(key)) << key.toStdString() << " is listed twice";
        keys.insert(key);
    }
    return keys;
}

TEST(ConfigurationReference, NamesEveryKeyTheLoaderTakesAndNoOther)
{
    QSet<QString> reference = referenceKeys();
    // The custom counts are one family of keys.
    const QString family = tesk::core::corekeys::KEY_PARALLELCOUNT + QStringLiteral("_<name>");
    EXPECT_TRUE(reference.remove(family)) << family.toStdString() << " is not named";
    const QList<QString> declared = tesk::core::CoreConfigLoader::declaredKeys();
    const QSet<QString> loader(declared.cbegin(), declared.cend());
    for (const QString& key : loader - reference)
        ADD_FAILURE() << "the loader takes " << key.toStdString() << ", which the reference does not name";
    for (const QString& key : reference - loader)
        ADD_FAILURE() << "the reference names " << key.toStdString() << ", which the loader does not take";
}

} // namespace

} // namespace configreference_test
