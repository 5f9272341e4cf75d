/*
 * Turns the option table and the help's texts into a man page in roff and a bash completion
 * script, both returned as strings. Both walk OptionTable() and leave out rows that are not for
 * the command line, so a new option appears in each without a change here, provided its group is
 * one that ManPage lists. Text from the table and the help goes through Roff before it enters the
 * page, while the markup around it is added unescaped.
 */
#include "Manual.h"

#include <vector>

#include <quilvane/Options.h>
#include <quilvane/Version.h>

#include "HelpTexts.h"

namespace quilvane {
namespace {

// `text` as roff prints it: backslashes and hyphens escaped, and a line
// that would start with a control character guarded.
std::string Roff(const std::string& text) {
    std::string escaped;
    // The text is taken to start a line. Where a caller puts it in the middle of one, the guard
    // does no harm, as \& prints nothing.
    bool lineStart = true;
    for (const char c : text) {
        // An unguarded ".5" at the start of a line would be read as a request and not printed;
        // "\&.5" prints as ".5".
        if (lineStart && (c == '.' || c == '\'')) escaped += "\\&";
        if (c == '\\')
            escaped += "\\e";
        else if (c == '-')
            escaped += "\\-";
        else
            escaped += c;
        lineStart = c == '\n';
    }
    return escaped;
}

// An option's heading: "\fB\-j\fR, \fB\-\-jobs\fR \fIN\fR".
std::string OptionHeading(const OptionRow& row) {
    std::string heading;
    // Only the names go through Roff: it would turn the backslash of \fB into \e and print the
    // font change as text.
    if (row.Short) heading += "\\fB" + Roff(std::string("-") + row.Short) + "\\fR, ";
    heading += "\\fB" + Roff(row.LongFlag()) + "\\fR";
    if (!row.IsFlag()) heading += " \\fI" + Roff(row.ValueName) + "\\fR";
    return heading;
}

// One paragraph of the help's notes: its lines joined where they run on,
// kept as they stand where they start with two spaces (lists, examples).
std::string NoteParagraph(const std::string& note) {
    std::string roff = ".PP\n";
    std::size_t start = 0;
    bool laidOut = false;
    while (start < note.size()) {
        std::size_t end = note.find('\n', start);
        if (end == std::string::npos) end = note.size();
        const std::string line = note.substr(start, end - start);
        const bool indented = line.rfind("  ", 0) == 0;
        // .nf and .fi are written only where the layout changes, so a list of any length stands in
        // one pair. Without .nf, roff would join the rows of a word list into running text.
        if (indented && !laidOut) roff += ".nf\n";
        if (!indented && laidOut) roff += ".fi\n";
        laidOut = indented;
        roff += Roff(line) + "\n";
        start = end + 1;
    }
    // A note that ends in a list still has filling switched off, which would carry over into what
    // follows.
    if (laidOut) roff += ".fi\n";
    return roff;
}

// The command line's options of `group`, in the table's order.
std::vector<const OptionRow*> GroupRows(const std::string& group) {
    // The pointers lead into the table itself, which must outlive their use.
    std::vector<const OptionRow*> rows;
    for (const OptionRow& row : OptionTable())
        if (row.In(kCommandLine) && row.Group == group) rows.push_back(&row);
    return rows;
}

}  // namespace

std::string ManPage() {
    std::string page;
    page += ".TH QUILVANE 1 \"\" \"Quilvane Writer " + std::string(kVersion) + "\" \"User Commands\"\n";
    page += ".SH NAME\nquilvane \\- turn height maps into normal maps\n";
    page += ".SH SYNOPSIS\n";
    // .B sets only its own line in bold; the form on the next line is filled in beside it, and .br
    // ends the row so that the next form starts on a new one.
    for (const char* form : kUsageForms) page += ".B quilvane\n" + Roff(form) + "\n.br\n";
    page += ".SH DESCRIPTION\n" + NoteParagraph(CommandDescription() + "\n");
    page += ".PP\n" + Roff(kOperandsHelp) + ".\n";
    page += ".SH OPTIONS\n";
    // The groups stand here in page order, the ungrouped options first. A row whose group is not
    // in this list would be left out of the man page, though the completion would still offer it.
    for (const std::string group : {"", "Terrain", "Batch options"}) {
        if (!group.empty()) page += ".SS " + Roff(group) + "\n";
        for (const OptionRow* row : GroupRows(group)) {
            // .TP takes the next line as the tag and what follows as its indented text, so the
            // heading must stay on one line.
            page += ".TP\n" + OptionHeading(*row) + "\n" + Roff(row->Help) + ".\n";
            // Most helps name their default; the others get it here.
            if (!row->Default.empty() && row->Help.find("default") == std::string::npos)
                page += "Default: " + Roff(row->Default) + ".\n";
            bool listed = false;
            for (const OptionWord& word : row->Words) {
                // Words without help are left out here, yet BashCompletion offers them. .RS waits
                // for the first word that is listed, so an option with none gets no empty block.
                if (word.Help.empty()) continue;
                if (!listed) page += ".RS\n";
                listed = true;
                page += ".TP\n\\fB" + Roff(word.Word) + "\\fR\n" + Roff(word.Help) + "\n";
            }
            if (listed) page += ".RE\n";
        }
    }
    // Help and version are not rows of the table: the command line parser adds them, so they are
    // written by hand here and in BashCompletion.
    page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint the help and exit.\n";
    page += ".TP\n\\fB\\-\\-version\\fR\nPrint the version and exit.\n";
    page += ".SH NOTES\n";
    for (const std::string& note : CommandNotes()) page += NoteParagraph(note);
    return page;
}

// Sorts the options by what follows them. A flag takes no value, so only its name is offered; a
// choice and --output-dir get a case arm each; the rest gather in `values`, whose shared arm
// returns without suggestions.
std::string BashCompletion() {
    std::string words;
    std::string cases;
    std::string values;  // options whose value is typed, not completed
    for (const OptionRow& row : OptionTable()) {
        if (!row.In(kCommandLine)) continue;
        // A case pattern matching either spelling, such as -j|--jobs.
        const std::string spellings = (row.Short ? std::string("-") + row.Short + "|" : "") + row.LongFlag();
        if (!words.empty()) words += ' ';
        words += row.LongFlag();
        if (row.Short) words += std::string(" -") + row.Short;
        if (row.IsFlag()) continue;
        if (!row.Words.empty()) {
            std::string choices;
            for (const OptionWord& word : row.Words) choices += (choices.empty() ? "" : " ") + word.Word;
            cases += "        " + spellings + ")\n            COMPREPLY=($(compgen -W \"" + choices +
                     "\" -- \"$cur\"))\n            return ;;\n";
        } else if (row.Name == "output-dir") {
            cases += "        " + spellings + ")\n            COMPREPLY=($(compgen -d -- \"$cur\"))\n            return ;;\n";
        } else {
            // The shared arm needs at least one option here, as an arm without a pattern is a
            // syntax error in bash.
            values += (values.empty() ? "" : "|") + spellings;
        }
    }
    words += " --help -h --version";
    // The script looks at the previous word first, so an option's value is completed as a value
    // even when it starts with a hyphen. Only then come the option names, and last the files.
    return "# bash completion for quilvane, made from its table of options\n"
           "_quilvane() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    COMPREPLY=()\n"
           "    case \"$prev\" in\n" +
           cases + "        " + values +
           ")\n"
           "            return ;;\n"
           "    esac\n"
           "    if [[ \"$cur\" == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           words +
           "\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "}\n"
           "complete -o filenames -F _quilvane quilvane\n";
}

}  // namespace quilvane
