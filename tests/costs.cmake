# Seconds the longest tests take (2026-12, after the key pool), read by CTest while it loads the tests. A fresh
# build folder has no timings of its own yet; with these the long tests start first, so on a machine of two
# cores none of them is left running alone at the end. A name not (yet) loaded is passed over; CTest's own
# timings replace these after the first run.
foreach(t_cost
    ZipWrite.StreamedStoredEntries=30
    EvEnrol.BrevantInstallationOutcomes=12
    ZipSignTest.SignedArchivesVerify=10
    TimestampTest.CabinetsAndCatalogs=10
    CertificateUKey.InstallationOutcomesOnTheStream=9
    EvEnrol.CaRoadInstallationOutcomes=8
    CertificateUKey.RouteFollowsTheLatestVerification=8
    MachoSignTest.StagedDigestsGiveWhatReadingEveryFileGives=7
    MachoSignTest.ThinFilesVerifyAndResign=6
    CodeSignTest.EveryModeOnEveryFormVerifies=6
    PdfSignTest.EverySourceSignsAndVerifies=6
    PellionSignTest.SharedCertificateIsSignedByItsOwner=6
    SpeedTest.SilentServerFailsWithinItsDeadline=5
    MachoSignTest.FatFilesVerifyAndResign=5
    PellionSignTest.ServerFaultsEndWithAReasonAndNoOutput=5)
  string(REPLACE "=" ";" t_cost "${t_cost}")
  list(GET t_cost 0 t_name)
  list(GET t_cost 1 t_seconds)
  set_tests_properties(${t_name} PROPERTIES COST ${t_seconds})
endforeach()
