import './style.css';
import { start } from './page';

void start();
