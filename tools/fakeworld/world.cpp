namespace fakeworld {}
