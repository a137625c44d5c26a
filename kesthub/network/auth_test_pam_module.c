/* (tests) A PAM module for the plain logon tests: it records the user and
 * password PAM hands it, one line each to the file named by
 * $KESTHUB_TEST_PAM_LOG, and accepts "bob" and "DOM\bob" with "pw". */
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)flags;
  (void)argc;
  (void)argv;
  const char* user = NULL;
  const char* password = NULL;
  if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) return PAM_USER_UNKNOWN;
  if (pam_get_authtok(pamh, PAM_AUTHTOK, &password, NULL) != PAM_SUCCESS || password == NULL) {
    return PAM_AUTH_ERR;
  }
  const char* log = getenv("KESTHUB_TEST_PAM_LOG");
  if (log != NULL) {
    FILE* f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "user=%s\npassword=%s\n", user, password);
      fclose(f);
    }
  }
  int known = strcmp(user, "bob") == 0 || strcmp(user, "DOM\\bob") == 0;
  return known && strcmp(password, "pw") == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
