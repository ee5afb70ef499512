/*
 * Counts bracket depth in one pass, skipping whatever lies inside strings.
 */
#include "JsonDepth.h"

bool JsonNestingWithin(const char *begin, const char *end, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char *at = begin; at != end; ++at) {
        const char c = *at;
        if (inString) {
            // After a backslash the next character is taken as is, so \" does not end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With maxDepth 2, the text [[[ fails at its third bracket.
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            // A stray closer cannot push the depth below zero and so cannot give later openers
            // extra room.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    // Unclosed brackets and an unfinished string still count as within the limit.
    return true;
}
