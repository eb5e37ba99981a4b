/*
 * The command line of ox_loader: the banner and usage texts, the option
 * parser and the database account from the environment.
 */
#include "map_args.h"

#include "zef_string.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// Turns the loader's command line and environment into the values start_ldr_daemon needs, and
// prints its version and usage texts. map_parse_input_args walks the arguments once and leaves
// each value to a helper that moves the shared index past what it consumed. The name and version
// become heap strings owned by the caller's record until free_name_and_version releases them.
// map_read_account fills the database account separately, from environment variables. Outputs of
// options that are not given stay untouched, so the caller must set the defaults first.
const char ox_loader_version[] = "oxloader_1.1.0.0";

static const char banner_title[] = "Tesmak LIF Data Loader";
static const char banner_subtitle[] = "Loads LIF measurement files into the network performance database";

// Used as a printf format whose one conversion takes the program name. A literal percent sign
// added here would have to be doubled.
static const char usage_text[] =
    "Usage:  %s  {\n"
    "        -h | -help | --help |\n"
    "        -v | -version | --version\n"
    "        } | { \n"
    "        -name<identifier> -version<version>\n"
    "        -ORBInitRef <nameservice>\n"
    "        [ -mode <hierarchy_mode>]\n"
    "        [ -loglevel <level> ]\n"
    "        [ -wakeup <sleep period> ]\n"
    "        [ -delete]\n"
    "        [ -background | -foreground ]\n"
    "        [ -loadmode <standard | uuid ]\n"
    "        }\n"
    "\n";

// Written with fputs, so percent signs need no doubling here.
static const char option_list[] =
    "Options: \n"
    "        -h | -help | --help          Display help information\n"
    "        -v | -version | --version    Display version information\n"
    "        -name <identifier> -version<version> Specify name/version identifier\n"
    "        -loglevel <level>            Select loglevel\n"
    "                                     0 - For DEBUG logging\n"
    "                                     1 - For INFO logging\n"
    "                                     2 - For WARNING logging\n"
    "                                     3 - For ERROR logging\n"
    "                                     4 - For FATAL logging\n"
    "                                     5 - For AUDIT logging\n"
    "                                     6 - For NOLOGGING logging\n"
    "        -mode <hierarchy_mode>       Select hierarchy mode\n"
    "                                     1 - For NC mode (default)\n"
    "                                     2 - For IC mode\n"
    "        -wakeup <sleep period>       Specify sleep period in seconds\n"
    "        -delete                      Delete input source files after processing\n"
    "        -background                  Run the loader process as a daemon\n"
    "                                     in background (default mode)\n"
    "        -foreground                  Run the loader process in foreground\n"
    "        -loadmodeuuid                Columns in the traffic tables are loaded using column uuid\n"
    "        -loadmodealias               Columns in the traffic tables are loaded using the column alias\n";

int get_version(const char *version, em_buffer *buffer)
{
    std::string upper(version ? version : "");
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The scan has no width limit, so the name buffer must hold the whole string and its
    // terminator.
    std::vector<char> name(upper.size() + 1);
    int major = 0, minor = 0, patch = 0, build = 0;
    int fields = std::sscanf(upper.c_str(), "%[^_]_%d.%d.%d.%d", name.data(), &major, &minor,
                             &patch, &build);
    // The 64 spare bytes cover the fixed words of either message, two full-length ints and the
    // terminator.
    std::vector<char> line(upper.size() + 64);
    if (fields == 5)
        std::snprintf(line.data(), line.size(), "%s Version %d.%d", name.data(), major, minor);
    else
        std::snprintf(line.data(), line.size(), "Cannot parse version string '%s'", upper.c_str());
    return em_addstr(buffer, line.data());
}

// Returns a heap string the caller must release with free, or null when the buffer cannot be
// started or filled.
char *get_zef_version(const char *version)
{
    em_buffer buffer;
    if (!em_start(&buffer, 256))
        return nullptr;
    // The final nullptr ends the variable argument list. A failed append must go through em_abort,
    // since em_end_str is then never reached.
    if (!em_addstr_va(&buffer, banner_title, "\n", banner_subtitle, "\n", nullptr) ||
        !get_version(version, &buffer)) {
        em_abort(&buffer);
        return nullptr;
    }
    return em_end_str(&buffer);
}

// Writes to standard error, while show_usage writes to standard output.
void show_zef_version(const char *version)
{
    char *text = get_zef_version(version);
    if (text == nullptr) {
        std::fputs("Error determining version!\n", stderr);
        return;
    }
    std::fprintf(stderr, "%s\n", text);
    std::free(text);
}

void show_usage(const char *program)
{
    std::printf(usage_text, program);
    std::fputs(option_list, stdout);
}

/* A text value of -name, -version or -ORBInitRef, trimmed of blanks; false refuses the list. */
static bool take_text_value(int argc, char **argv, int *i, std::string *value)
{
    // Advancing the caller's index makes its loop skip the value. The value may itself begin with
    // '-': after -name, the next argument is taken whatever it looks like.
    const char *raw = *i + 1 < argc ? argv[++*i] : nullptr;
    if (raw == nullptr || *raw == '\0') {
        std::fputs("1 or more parameters are empty/invalid", stdout);
        return false;
    }
    const char *begin = raw;
    const char *end = raw + std::strlen(raw);
    while (begin < end && *begin == ' ')
        begin++;
    while (end > begin && end[-1] == ' ')
        end--;
    // Only spaces are trimmed, not tabs. "  ab " gives "ab", while a value of spaces alone ends up
    // empty and is refused here.
    if (begin == end) {
        std::fputs("Nothing to process", stdout);
        return false;
    }
    value->assign(begin, end);
    return true;
}

/* The same, as a heap copy in *owned (an earlier value is freed first). */
static bool take_owned_text(int argc, char **argv, int *i, char **owned)
{
    std::string value;
    if (!take_text_value(argc, argv, i, &value))
        return false;
    char *copy = zef_strdup(value);
    if (copy == nullptr) {
        std::fputs("Failed to allocate memory for variable to be written to", stdout);
        return false;
    }
    // Freed only once the new copy exists, so a failure leaves the earlier value in place. The old
    // pointer must be null or come from malloc.
    std::free(*owned);
    *owned = copy;
    return true;
}

/* A non-negative int value of -loglevel or -wakeup, in C notation (decimal, 0x hex, 0 octal). */
static bool take_number_value(int argc, char **argv, int *i, int *value)
{
    if (*i + 1 >= argc)
        return false;
    const char *raw = argv[++*i];
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    // Base 0 reads "10" as 10, "0x10" as 16 and "010" as 8. Trailing text such as "5s" is refused
    // by the end check, and the range check comes before the narrowing to int. The output is
    // written only on success.
    long number = std::strtol(raw, &end, 0);
    /* An empty value consumes nothing: refused like any other non-number. */
    if (end == raw || *end != '\0' || errno != 0 || number < 0 || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Returns 0 when the whole list is accepted, else -1. Values are stored as they are met, so after
// -1 some outputs may already be changed and the record may own strings that still need freeing.
// The unnamed int pointer is ignored.
int map_parse_input_args(int argc, char **argv, int *, name_and_version_rec *name_and_version,
                         std::string *naming_ref, int *log_level, int *wakeup, int *delete_flag,
                         int *run_mode, int *load_mode)
{
    bool seen_name = false, seen_version = false, seen_ref = false, seen_level = false;
    bool seen_wakeup = false, seen_delete = false, seen_background = false;
    bool seen_foreground = false, seen_load_mode = false;

    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        if (option[0] != '-')
            return -1;
        if (std::strcmp(option, "-name") == 0) {
            // The repeat test comes first, so a second -name is refused before its value can
            // replace the first.
            if (seen_name || !take_owned_text(argc, argv, &i, &name_and_version->name))
                return -1;
            seen_name = true;
        } else if (std::strcmp(option, "-version") == 0) {
            if (seen_version || !take_owned_text(argc, argv, &i, &name_and_version->version))
                return -1;
            seen_version = true;
        } else if (std::strcmp(option, "-ORBInitRef") == 0) {
            // Read into a local so that a refused value leaves *naming_ref alone. The stored text
            // keeps the option in front: "x" becomes "-ORBInitRef x".
            std::string value;
            if (seen_ref || !take_text_value(argc, argv, &i, &value))
                return -1;
            *naming_ref = "-ORBInitRef " + value;
            seen_ref = true;
        } else if (std::strcmp(option, "-loglevel") == 0) {
            if (seen_level || !take_number_value(argc, argv, &i, log_level))
                return -1;
            seen_level = true;
        } else if (std::strcmp(option, "-wakeup") == 0) {
            if (seen_wakeup || !take_number_value(argc, argv, &i, wakeup))
                return -1;
            seen_wakeup = true;
        } else if (std::strcmp(option, "-delete") == 0) {
            if (seen_delete)
                return -1;
            *delete_flag = 1;
            seen_delete = true;
        } else if (std::strcmp(option, "-background") == 0) {
            if (seen_background)
                return -1;
            *run_mode = MAP_RUN_BACKGROUND;
            seen_background = true;
        } else if (std::strcmp(option, "-foreground") == 0) {
            if (seen_foreground)
                return -1;
            *run_mode = MAP_RUN_FOREGROUND;
            seen_foreground = true;
        } else if (std::strcmp(option, "-loadmodeuuid") == 0 ||
                   std::strcmp(option, "-loadmodealias") == 0) {
            // Both spellings share one flag, so giving the two together is refused like a repeat.
            // They first differ at index 9, just after the nine characters of "-loadmode", where
            // 'u' selects the uuid mode.
            if (seen_load_mode)
                return -1;
            *load_mode = option[9] == 'u' ? MAP_LOAD_BY_UUID : MAP_LOAD_BY_ALIAS;
            seen_load_mode = true;
        } else {
            return -1;
        }
    }
    // Name and version are mandatory. The two run modes have separate flags, so their conflict can
    // only be judged after the whole list is read.
    if (!seen_name || !seen_version || (seen_background && seen_foreground))
        return -1;
    return 0;
}

/* One variable of the account; false (after its error line) when unset or empty. */
static bool read_account_variable(const char *variable, std::string *value)
{
    const char *text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        // Prints the variable's name, never a value. The output string is left unchanged in this
        // case.
        std::printf(" Loader Error: Could not start the loader\n"
                    " as the %s environment variable is not set correctly\n",
                    variable);
        return false;
    }
    value->assign(text);
    return true;
}

int map_read_account(db_account *account)
{
    // Both results are kept instead of returning at the first failure, so one run prints a line
    // for every variable that is not set.
    bool have_user = read_account_variable("DB_USERNAME", &account->user);
    bool have_password = read_account_variable("DB_PASSWORD", &account->password);
    if (!read_account_variable("ORACLE_SID", &account->oracle_sid))
        return 0;
    // Gives 1 only when all three variables were read. On 0 the account may be partly filled.
    return have_user && have_password ? 1 : 0;
}

// Frees the two strings but not the record itself. Resetting the pointers makes a second call
// harmless, as free accepts null.
void free_name_and_version(name_and_version_rec *name_and_version)
{
    std::free(name_and_version->name);
    std::free(name_and_version->version);
    name_and_version->name = nullptr;
    name_and_version->version = nullptr;
}
