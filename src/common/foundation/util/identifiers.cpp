#include "common/foundation/util/identifiers.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QUuid>

namespace tesk {

QString generateDataId()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

QString generateRandomString(quint16 length)
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr quint32 alphabetSize = sizeof(alphabet) - 1;

    // Callers may use the text as a secret, so a predictable generator will
    // not do; the system generator is also safe to share between threads.
    QRandomGenerator* const generator = QRandomGenerator::system();
    QString result(length, Qt::Uninitialized);
    for (QChar& character : result)
        character = QLatin1Char(alphabet[generator->bounded(alphabetSize)]);
    return result;
}

} // namespace tesk
