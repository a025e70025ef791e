/*
 * Turns a model family and a variable type ID into a display word by linear lookup in one small
 * table per family. TypeWord picks the table from calcType and Find scans it; calcType 2 and 3
 * each have their own table, while 5 and 6 share one and 8 and 9 share another. The words are
 * string literals, so the returned views stay valid for the life of the program.
 */
#include "files/TypeWords.h"

#include <utility>

namespace lodestrum::files {

namespace {

using Row = std::pair<uint8_t, std::string_view>;

constexpr Row Ti82[] = {{0x00, "Real"},    {0x01, "List"},    {0x02, "Matrix"},  {0x03, "Y-Var"},
                        {0x05, "Program"}, {0x06, "Program"}, {0x07, "Picture"}, {0x08, "GDB"},
                        {0x0B, "Window"},  {0x0C, "Zoom"},    {0x0D, "Table"},   {0x0F, "Backup"}};

constexpr Row Ti83[] = {{0x00, "Real"},    {0x01, "List"},         {0x02, "Matrix"},
                        {0x03, "Y-Var"},   {0x04, "String"},       {0x05, "Program"},
                        {0x06, "Program"}, {0x07, "Picture"},      {0x08, "GDB"},
                        {0x0C, "Complex"}, {0x0D, "Complex list"}, {0x0F, "Window"},
                        {0x10, "Zoom"},    {0x11, "Table"},        {0x13, "Backup"},
                        {0x15, "AppVar"},  {0x17, "Group"}};

constexpr Row Ti86[] = {{0x00, "Real"},     {0x01, "Complex"},
                        {0x02, "Vector"},   {0x03, "Complex vector"},
                        {0x04, "List"},     {0x05, "Complex list"},
                        {0x06, "Matrix"},   {0x07, "Complex matrix"},
                        {0x08, "Constant"}, {0x09, "Complex constant"},
                        {0x0A, "Equation"}, {0x0C, "String"},
                        {0x0D, "GDB"},      {0x0E, "GDB"},
                        {0x0F, "GDB"},      {0x10, "GDB"},
                        {0x11, "Picture"},  {0x12, "Program"},
                        {0x17, "Window"},   {0x18, "Window"},
                        {0x19, "Window"},   {0x1A, "Window"},
                        {0x1B, "Window"},   {0x1D, "Backup"}};

constexpr Row Ti89[] = {
    {0x00, "Expression"}, {0x04, "List"},  {0x06, "Matrix"},   {0x0A, "Data"},    {0x0B, "Text"},
    {0x0C, "String"},     {0x0D, "GDB"},   {0x0E, "Figure"},   {0x10, "Picture"}, {0x12, "Program"},
    {0x13, "Function"},   {0x14, "Macro"}, {0x1C, "Other"},    {0x1D, "Backup"},  {0x1F, "Folder"},
    {0x21, "Assembly"},   {0x23, "OS"},    {0x24, "FLASH app"}};

// N is deduced from the array reference, so the scan covers exactly the table's rows; the first
// matching ID wins, and an ID that is not in the table gives "?".
template <std::size_t N> std::string_view Find(const Row (&rows)[N], uint8_t typeId) {
    for (const auto& [id, word] : rows)
        if (id == typeId) return word;
    return "?";
}

} // namespace

// The same ID names different kinds in different families: 0x0C is "Zoom" for calcType 2 but
// "Complex" for 3. Any calcType outside 2, 3, 5, 6, 8 and 9 gives "?" for every ID.
std::string_view TypeWord(uint8_t calcType, uint8_t typeId) {
    switch (calcType) {
    case 2:
        return Find(Ti82, typeId);
    case 3:
        return Find(Ti83, typeId);
    case 5:
    case 6:
        return Find(Ti86, typeId);
    case 8:
    case 9:
        return Find(Ti89, typeId);
    default:
        return "?";
    }
}

} // namespace lodestrum::files
