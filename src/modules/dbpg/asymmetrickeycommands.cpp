// The command group of the webhook signing keys.
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// A pair's row as the key manager reads it: id, name, both keys as stored
// (encrypted), created_at.
const QString PairRowSql =
    QStringLiteral("SELECT id, name, private_key, public_key, created_at FROM setup.asymmetric_key ");

} // namespace

QList<CommandDefinition> asymmetricKeyCommands()
{
    const ArgumentSpec id = argument("id", ArgType::BigInt);
    return {
        {QStringLiteral("setup.insertAsymmetricKey"),
         QStringLiteral("INSERT INTO setup.asymmetric_key (name, private_key, public_key, created_at) "
                        "VALUES ($1, $2, $3, $4) RETURNING id"),
         {argument("name", ArgType::Text),
          argument("private_key", ArgType::Text),
          argument("public_key", ArgType::Text),
          argument("created_at", ArgType::BigInt)},
         ResultShape::Rows},
        {QStringLiteral("setup.deleteAsymmetricKeyById"),
         QStringLiteral("DELETE FROM setup.asymmetric_key WHERE id = $1"),
         {id},
         ResultShape::None},
        {QStringLiteral("setup.getPublicKeyById"),
         QStringLiteral("SELECT public_key FROM setup.asymmetric_key WHERE id = $1"),
         {id},
         ResultShape::FirstColumn},
        {QStringLiteral("setup.getAsymmetricKeys"), PairRowSql + QStringLiteral("ORDER BY id"), {}, ResultShape::Rows},
        {QStringLiteral("setup.getAsymmetricKeyById"),
         PairRowSql + QStringLiteral("WHERE id = $1"),
         {id},
         ResultShape::Rows},
    };
}

} // namespace tesk::dbpg
