#pragma once
// Plain preprocessor text only: the Windows resource script includes this
// file too, for the version block.
// The maker's six texts, in this one place. Fictional on purpose: the
// example domain is reserved and the rest points at nobody.
// clang-format off
#define LAUTOMAT_MAKER_OFFICE "Ingenieurb\xFC" "ro Beispielton"
// clang-format on
#define LAUTOMAT_MAKER_PERSON "Dr.-Ing. Erika Mustermann"
#define LAUTOMAT_MAKER_ADDRESS "D-99999 Musterstadt, Beispielweg 0"
#define LAUTOMAT_MAKER_TELEPHONE "+49 (0)99999 000000"
#define LAUTOMAT_MAKER_WEBSITE_HOST "www.example.com"
#define LAUTOMAT_MAKER_WEBSITE "http://" LAUTOMAT_MAKER_WEBSITE_HOST
#define LAUTOMAT_MAKER_MAIL "info@example.com"
