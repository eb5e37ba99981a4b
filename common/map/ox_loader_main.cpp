/*
 * Program entry of ox_loader: answers version and help requests, reads the
 * command line and the database account, and forks the daemon unless it runs
 * in the foreground. Start-up and the main loop live in the driver module.
 */
#include "map_args.h"
#include "map_context.h"
#include "map_driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Decides from the arguments whether to print help, run the loader in this process or run it in a
// forked child. Usage errors return 0, an unreadable account or a failed fork returns 1, and a
// foreground run returns what start_ldr_daemon returns. In background mode the parent returns 0
// once the fork succeeds, so its exit status says nothing about start-up in the child.
int main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] ? argv[0] : "ox_loader";
    if (argc < 2) {
        show_zef_version(ox_loader_version);
        show_usage(program);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0 ||
        std::strcmp(argv[1], "-v") == 0) {
        show_zef_version(ox_loader_version);
        return 0;
    }

    static name_and_version_rec name_and_version;
    name_and_version = name_and_version_rec{};
    std::string naming_ref;   /* empty: no -ORBInitRef */
    int hierarchy_mode = 1, log_level = 1, wakeup = 1, delete_flag = 0;
    int run_mode = MAP_RUN_BACKGROUND, load_mode = MAP_LOAD_BY_UUID;
    // Two arguments give argc 3, which prints the usage without calling the parser.
    if (argc < 4 ||
        map_parse_input_args(argc, argv, &hierarchy_mode, &name_and_version, &naming_ref,
                             &log_level, &wakeup, &delete_flag, &run_mode, &load_mode) != 0) {
        free_name_and_version(&name_and_version);
        std::fflush(stdout);
        show_zef_version(ox_loader_version);
        show_usage(program);
        return 0;
    }

    db_account account;
    if (!map_read_account(&account)) {
        free_name_and_version(&name_and_version);
        return 1;
    }

    const std::string *ref = naming_ref.empty() ? nullptr : &naming_ref;
    if (run_mode == MAP_RUN_FOREGROUND)
        return start_ldr_daemon(map_loader_ops(), account, hierarchy_mode, &name_and_version,
                                ref, wakeup, log_level, delete_flag, run_mode, load_mode);

    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    // Parent and failed fork (-1) both end here. The child keeps its own copy of name_and_version.
    if (child != 0) {
        free_name_and_version(&name_and_version);
        return child < 0 ? 1 : 0;
    }
    return start_ldr_daemon(map_loader_ops(), account, hierarchy_mode, &name_and_version, ref,
                            wakeup, log_level, delete_flag, run_mode, load_mode);
}
