// The steps of the initrd, graphics, measurement and quirk units all have
// their real forms now (initrd.cpp, graphics.cpp, measure.cpp, quirks.cpp);
// nothing waits here any more.
